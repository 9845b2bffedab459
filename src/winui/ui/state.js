// The page's state record VX.st, the three ways the page calls the agent (rpc, get, run), the
// connection, the agent's and the host's events, the refresh every 15 s, the figures derived from
// the record and the actions several boards share. Every change asks the shell for a redraw.
// Takes from VX: asDict, asList, build, confirm, errText, GIB, h, isEmpty, localDate, num, prompt,
//   signInChanged, sleep, str, toast, toastError, trayAction.
(function (VX) {
  "use strict";

  var REFRESH_EVERY_MS = 15000;
  var UPDATE_EVERY_MS = 6 * 3600 * 1000;
  var UPDATE_RETRY_MS = 10 * 60 * 1000;
  var ATTACH_TRIES = 4;
  var ATTACH_PAUSE_MS = 5000;
  var RESIZE_FIRST_LOOK_MS = 4000;
  var QUIT_AFTER_INSTALLER_MS = 1500;
  var THEME_KEY = "velx-theme";
  // Attach failures that another try cannot mend.
  var ATTACH_STOP_WORDS = ["is being resized", "cannot name an SMB port", "no free drive letter",
    "not signed in", "administrator"];
  var NO_KEY_CODE = -32003;

  VX.st = {
    phase: "connecting", starting: false, agentError: "", loaded: false,
    auth: {}, vm: {}, vmKnown: false, volumes: [], volumesRead: false, volumesError: "", statuses: {}, mounts: [],
    account: {},
    stores: [], orphans: [], localAppliances: {}, retiredAppliances: {}, offlineSince: {},
    readyCopies: [], update: null, updating: false, updateCheckedAt: 0,
    agentVersion: "", appVersion: "dev",
    os: "", product: "Vellumix", selfHosted: false, hostName: "", socket: "", keyDir: ".velx", command: "velx",
    busy: 0, mounting: {}, selectedVolume: null, section: "volumes", help: false,
    pointsCache: {}, keys: {}, pendingEnrol: "", switching: false,
  };
  var st = VX.st;

  // The shell replaces this with its drawing; until then a redraw asks for nothing.
  if (typeof VX.render !== "function") VX.render = function () {};
  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }

  function build() { return VX.asDict(VX.build); }

  // Predicates.
  VX.signedIn = function () { return VX.asDict(st.auth).signed_in === true; };
  VX.isAdmin = function () { return VX.asDict(st.auth).is_admin === true; };
  VX.engineRunning = function () { return VX.asDict(st.vm).status === "Running"; };
  VX.busy = function () { return st.busy > 0; };

  // Calls to the agent.

  VX.rpc = function (method, params, timeout) {
    return window.velx.rpc(method, params || {}, timeout || 60);
  };

  VX.get = function (method, params, timeout) {
    return VX.rpc(method, params, timeout).then(
      function (r) { return r == null ? null : r; },
      function () { return undefined; });
  };

  // Whether a failure says the volume's key is missing here or is not its key.
  function isMissingKey(e) {
    if (e != null && typeof e === "object" && e.code === NO_KEY_CODE) return true;
    var text = VX.errText(e);
    if (text.indexOf("key only you hold") >= 0) return true;
    var at = text.indexOf("not the key ");
    return at >= 0 && text.indexOf(" was created with", at + "not the key ".length) >= 0;
  }

  VX.run = function (method, params, o) {
    o = o || {};
    params = params || {};
    st.busy += 1;
    redraw();
    var finish = function (value) {
      st.busy -= 1;
      redraw();
      return value;
    };
    return VX.rpc(method, params, o.timeout || 60).then(function (r) {
      if (o.done) VX.toast(o.done);
      return finish(r == null ? null : r);
    }, function (e) {
      var v = !o.noKeyRetry && isMissingKey(e) ? VX.volumeByID(params.volume_id) : null;
      if (!v) {
        VX.toastError(e);
        return finish(undefined);
      }
      return VX.supplyKey(v.id, VX.str(v.name)).then(function (supplied) {
        if (!supplied) return undefined;
        return VX.run(method, params, Object.assign({}, o, { noKeyRetry: true }));
      }).then(finish, function () { return finish(undefined); });
    });
  };

  VX.supplyKey = function (id, name) {
    return VX.prompt("Key of " + name,
      name + " is protected by a key only you hold, and the key is not on this PC (or the key file " +
      "here is not its key). Paste it: Copy key in Vellumix on the computer that ran " + name + ".",
      { verb: "Save key", mono: true, placeholder: "the key" }).then(function (key) {
      if (!key) return false;
      return VX.run("key.put", { volume_id: id, key: key }, { noKeyRetry: true }).then(function (r) {
        if (r === undefined) return false;
        VX.toast(VX.str(VX.asDict(r).notice) || "The key of " + name + " is on this PC.");
        return readKeys().then(function () { return true; });
      });
    });
  };

  // Connecting.

  VX.connect = function () {
    return connect("");
  };

  // Connects, showing error on the waiting screen meanwhile (the reason the last connection ended).
  function connect(error) {
    st.phase = "connecting";
    st.agentError = error;
    redraw();
    return window.velx.connect().then(function () {
      st.phase = "ready";
      st.starting = false;
      VX.get("events.subscribe", {}, 5);
      VX.get("ui.settings", {}, 10).then(function (r) {
        if (r === undefined) return;
        st.help = VX.asDict(r).help === true;
        backgroundRedraw();
      });
      return VX.refresh().then(redraw);
    }, function (e) {
      st.phase = "down";
      st.starting = false;
      st.agentError = VX.errText(e);
      redraw();
    });
  }

  // The sign-in. Within one sign-in a failed read keeps what was known; a change of sign-in (an
  // enrolment, a sign-out) first empties what belongs to the account, so that no board shows, and
  // no refresh asks the new control plane for, another account's records. Boards that keep an
  // account's records of their own empty them through VX.onSignInChange.

  var signInKey = null;
  var signInGen = 0;

  function signInOf(auth) {
    auth = VX.asDict(auth);
    return auth.signed_in === true ? VX.str(auth.api) + "\n" + VX.str(auth.email) : "";
  }

  function takeAuth(auth) {
    var key = signInOf(auth);
    if (signInKey !== null && key !== signInKey) forgetAccount();
    signInKey = key;
    st.auth = VX.asDict(auth);
  }

  function forgetAccount() {
    signInGen += 1;
    st.volumes = [];
    st.volumesRead = false;
    st.volumesError = "";
    st.statuses = {};
    st.stores = [];
    st.account = {};
    st.readyCopies = [];
    st.keys = {};
    st.pointsCache = {};
    st.selectedVolume = null;
    VX.signInChanged();
  }

  // Events.

  var events = {
    "auth.changed": function (p) { takeAuth(p); },
    "vm.changed": function (p) { st.vm = VX.asDict(p); st.vmKnown = true; },
    "mount.changed": function (p) { st.mounts = VX.asList(p); },
    "volumes.changed": function (p) { st.volumes = VX.asList(p); },
    "vm.progress": function (p) { VX.toast(VX.str(VX.asDict(p).message)); return false; },
    "volumes.progress": function (p) {
      p = VX.asDict(p);
      var resize = VX.asDict(p.resize);
      if (p.volume_id == null || p.volume_id === "" || VX.isEmpty(resize)) return;
      var id = VX.num(p.volume_id);
      st.statuses[id] = Object.assign({}, VX.asDict(st.statuses[id]), { resize: resize });
    },
    "agent.starting": function () { st.starting = true; },
    "tray.action": function (p) {
      if (typeof VX.trayAction === "function") VX.trayAction(VX.str(VX.asDict(p).action));
      return false;
    },
    "host.message": function (p) {
      p = VX.asDict(p);
      VX.toast(VX.str(p.message), { error: p.error === true });
      return false;
    },
    "enroll.link": function (p) {
      var link = VX.str(VX.asDict(p).link);
      if (!link) return false;
      if (st.loaded && VX.signedIn()) st.switching = true;
      st.pendingEnrol = link;
    },
    "agent.down": function (p) {
      if (st.phase !== "ready") return false;
      connect(VX.str(VX.asDict(p).message));
      return false;
    },
  };
  events["appliance.progress"] = events["vm.progress"];

  window.velxEvent = function (name, payload) {
    var handle = Object.prototype.hasOwnProperty.call(events, name) ? events[name] : null;
    if (handle && handle(payload) !== false) backgroundRedraw();
  };

  // Refresh: one at a time, and at most one more queued behind it for every caller meanwhile.

  var running = null;
  var queued = null;

  VX.refresh = function () {
    if (!running) {
      running = refreshOnce().then(function () {
        running = null;
        if (queued) {
          var next = queued;
          queued = null;
          next.start();
        }
      });
      return running;
    }
    if (!queued) {
      var start;
      var promise = new Promise(function (resolve) {
        start = function () { resolve(VX.refresh()); };
      });
      queued = { start: start, promise: promise };
    }
    return queued.promise;
  };

  function refreshOnce() {
    return refreshSteps().catch(function () {
      // A failing step leaves the record as it was.
    }).then(backgroundRedraw);
  }

  function refreshSteps() {
    var first = Promise.resolve();
    if (!st.agentVersion) {
      first = VX.get("agent.version", {}, 5).then(function (r) {
        if (r) st.agentVersion = VX.str(VX.asDict(r).version);
      });
    }
    return first.then(function () {
      if (VX.updateCheckDue()) VX.checkUpdate(true);
      return VX.get("auth.status", {}, 10);
    }).then(function (auth) {
      if (auth !== undefined) {
        takeAuth(auth);
        st.loaded = true;
      }
      // Answers that land after the sign-in changed belong to the one before.
      var gen = signInGen;
      var current = function () { return gen === signInGen; };
      var vm = VX.get("vm.status", {}, 30);
      var mounts = VX.get("mount.state", {}, 10);
      var takeEngine = function (r) {
        if (r === undefined) return;
        st.vm = VX.asDict(r);
        st.vmKnown = true;
      };
      var takeMounts = function (r) { if (r !== undefined) st.mounts = VX.asList(r); };
      if (!VX.signedIn()) {
        return Promise.all([vm, mounts]).then(function (r) { takeEngine(r[0]); takeMounts(r[1]); });
      }
      var volumes = VX.rpc("volumes.list", {}, 30).then(function (r) { return { list: r }; },
        function (e) { return { error: VX.errText(e) }; });
      var account = VX.get("account", {}, 30);
      var stores = VX.get("stores.list", {}, 30);
      var orphans = VX.get("appliance.orphans", {}, 30);
      var appliances = VX.get("appliance.list", {}, 30);
      return Promise.all([vm, mounts, volumes, account, stores]).then(function (r) {
        takeEngine(r[0]);
        takeMounts(r[1]);
        if (!current()) return;
        if (r[2].error === undefined) {
          st.volumes = VX.asList(r[2].list);
          st.volumesRead = true;
          st.volumesError = "";
        } else {
          st.volumesError = r[2].error;
        }
        if (r[3] !== undefined) st.account = VX.asDict(r[3]);
        if (r[4] !== undefined) st.stores = VX.asList(r[4]);
        backgroundRedraw();
        var perVolume = Promise.all([readStatuses(current), readReadyCopies(current), readKeys()]);
        return Promise.all([orphans, appliances]).then(function (o) {
          takeAppliances(o[0], o[1]);
          return perVolume;
        });
      });
    });
  }

  function takeAppliances(orphans, list) {
    if (!VX.engineRunning()) {
      st.localAppliances = {};
      st.retiredAppliances = {};
      st.offlineSince = {};
      return;
    }
    if (orphans !== undefined) st.orphans = VX.asList(orphans);
    if (list === undefined) return;
    var local = {}, retired = {}, offline = {};
    VX.asList(list).forEach(function (a) {
      a = VX.asDict(a);
      var name = VX.str(a.container);
      local[name] = VX.str(a.status);
      if (a.retired === true) retired[name] = true;
      if (VX.str(a.offline_since)) offline[name] = a.offline_since;
    });
    st.localAppliances = local;
    st.retiredAppliances = retired;
    st.offlineSince = offline;
  }

  function volumeList() {
    return VX.asList(st.volumes).map(VX.asDict);
  }

  function readStatuses(current) {
    return Promise.all(volumeList().map(function (v) {
      var id = VX.num(v.id);
      return VX.get("volumes.status", { volume_id: id }, 30).then(function (r) {
        if (r !== undefined && current()) st.statuses[id] = VX.asDict(r);
      });
    }));
  }

  function readReadyCopies(current) {
    var volumes = volumeList();
    return Promise.all(volumes.map(function (v) {
      return VX.get("recoveries.list_for_volume", { volume_id: VX.num(v.id) }, 60);
    })).then(function (answers) {
      var ready = [];
      volumes.map(function (v, i) { return { v: v, r: answers[i] }; })
        .sort(function (a, b) {
          var x = VX.str(a.v.name), y = VX.str(b.v.name);
          return x < y ? -1 : x > y ? 1 : 0;
        })
        .forEach(function (e) {
          if (e.r === undefined) return;
          VX.asList(VX.asDict(e.r).recoveries).forEach(function (c) {
            c = VX.asDict(c);
            if (c.state === "ready" && c.hydration_pct == null) {
              ready.push(Object.assign({}, c, { source_name: VX.str(e.v.name) }));
            }
          });
        });
      if (current()) st.readyCopies = ready;
    });
  }

  function readKeys() {
    var owners = [];
    volumeList().forEach(function (v) {
      var owner = VX.keyOwner(v);
      if (v.encryption === "customer" && owners.indexOf(owner) < 0) owners.push(owner);
    });
    return Promise.all(owners.map(function (owner) {
      return window.velx.keyInfo(owner).then(function (r) {
        r = VX.asDict(r);
        st.keys[owner] = { path: VX.str(r.path), exists: r.exists === true };
      }, function () {
        // What was known stays.
      });
    }));
  }

  setInterval(function () { if (st.phase === "ready") VX.refresh(); }, REFRESH_EVERY_MS);

  // Derived figures and helpers.

  VX.volumeByID = function (id) {
    if (id == null || id === "") return null;
    var want = VX.num(id);
    return volumeList().filter(function (v) { return VX.num(v.id) === want; })[0] || null;
  };

  VX.capacityBytes = function () {
    var a = VX.asDict(st.account);
    if (VX.num(a.capacity_bytes) > 0) return VX.num(a.capacity_bytes);
    if (VX.num(a.purchased_capacity_bytes) > 0) return VX.num(a.purchased_capacity_bytes);
    if (typeof a.capacity_gb === "number" && isFinite(a.capacity_gb)) return Math.trunc(a.capacity_gb * VX.GIB);
    return VX.num(VX.asDict(st.auth).purchased_capacity_bytes);
  };

  VX.planName = function () {
    var plan = VX.str(VX.asDict(st.account).plan).trim();
    if (plan) {
      return plan.toLowerCase().replace(/(^|\s)(\S)/g, function (m, space, c) {
        return space + c.toUpperCase();
      }) + " plan";
    }
    var tenant = VX.asDict(st.auth).tenant;
    var name = VX.str(typeof tenant === "object" && tenant !== null ? VX.asDict(tenant).name : tenant);
    return name && name.indexOf("@") < 0 ? name : "Your plan";
  };

  VX.allocatedBytes = function () {
    return volumeList().reduce(function (sum, v) { return sum + VX.num(v.size_bytes); }, 0);
  };

  VX.usedBytes = function () {
    var used = VX.asDict(st.account).used_bytes;
    return typeof used === "number" && isFinite(used) ? used : VX.allocatedBytes();
  };

  VX.overageMessage = function () {
    return VX.str(VX.asDict(VX.asDict(st.account).overage).message);
  };

  // The host of an address, lower-cased; empty when there is none.
  function hostOf(address) {
    var m = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]]*\]|[^:/?#]*)/i.exec(VX.str(address).trim());
    return m ? m[1].toLowerCase() : "";
  }

  VX.homeStore = function () {
    var auth = VX.asDict(st.auth);
    var host = hostOf(auth.api || auth.control_plane);
    var domain = VX.str(build().hostedDomain).toLowerCase();
    if (!host || host === domain || (domain && host.slice(-domain.length - 1) === "." + domain)) {
      return VX.str(build().storageLabel);
    }
    return "Storage of the control plane " + host;
  };

  VX.THEMES = ["auto", "light", "dark", "black", "amber", "lucid"];
  // The root's classes per scheme: light and dark force one of the two; the other three are
  // drawn over the one they are built on.
  var THEME_CLASSES = { auto: [], light: ["light"], dark: ["dark"], black: ["black", "dark"],
    amber: ["amber", "dark"], lucid: ["lucid", "light"] };

  VX.themeName = function () {
    var name;
    try {
      name = window.localStorage.getItem(THEME_KEY);
    } catch (e) {
      name = null;
    }
    if (chosenTheme !== null) name = chosenTheme;
    return VX.THEMES.indexOf(name) > 0 ? name : "auto";
  };

  // The choice of this window when storage failed to keep it.
  var chosenTheme = null;

  VX.applyTheme = function (name) {
    if (VX.THEMES.indexOf(name) < 0) name = "auto";
    var root = document.documentElement;
    VX.THEMES.forEach(function (t) { root.classList.remove(t); });
    THEME_CLASSES[name].forEach(function (c) { root.classList.add(c); });
    try {
      window.localStorage.setItem(THEME_KEY, name);
      chosenTheme = null;
    } catch (e) {
      chosenTheme = name;
    }
  };

  VX.mountOf = function (name) {
    var want = VX.str(name).toLowerCase();
    var m = VX.asList(st.mounts).map(VX.asDict).filter(function (x) {
      return VX.str(x.name).toLowerCase() === want;
    })[0];
    return m ? m.mountpoint : null;
  };

  VX.osName = function (hostOS) {
    return { windows: "Windows", macos: "a Mac", linux: "Linux" }[VX.str(hostOS)] || "another computer";
  };

  function statusOf(v) { return st.statuses[VX.num(VX.asDict(v).id)]; }
  function applianceOf(v) { return VX.asDict(VX.asDict(statusOf(v)).appliance); }
  function containerOf(v) { return VX.str(VX.asDict(VX.asDict(v).appliance).container); }
  function hereLine(v) {
    var c = containerOf(v);
    return c && Object.prototype.hasOwnProperty.call(st.localAppliances, c) ? VX.str(st.localAppliances[c]) : null;
  }
  function movedAway(v) { return st.retiredAppliances[containerOf(v)] === true; }
  function upHere(v) { var line = hereLine(v); return line !== null && line.indexOf("Up") === 0; }

  VX.offlineSinceOf = function (v) {
    if (!upHere(v) || movedAway(v)) return "";
    return VX.str(st.offlineSince[containerOf(v)]);
  };

  VX.offsiteState = function (v) {
    var s = statusOf(v);
    if (s === undefined) return { label: "…", tone: "muted" };
    if (VX.offlineSinceOf(v)) return { label: "waiting for the server", tone: "warn" };
    var a = applianceOf(v);
    if (a.online !== true) {
      return { label: a.connected === true ? "connecting" : "not started · Mount to start", tone: "muted" };
    }
    if (VX.num(a.pending_bytes) > 0) {
      return { label: VX.str(VX.asDict(VX.asDict(s).offsite).percent) + "% · uploading", tone: "warn" };
    }
    return { label: "100% · synced", tone: "ok" };
  };

  function notHereOrMoved(v) { return hereLine(v) === null || movedAway(v); }

  VX.silentElsewhere = function (v) {
    var a = applianceOf(v);
    var os = VX.str(a.host_os);
    return !!containerOf(v) && VX.engineRunning() && notHereOrMoved(v) && os !== "" && os !== "windows" &&
      a.connected === true && a.online !== true;
  };

  VX.silentElsewhereText = function (v) {
    return "The computer that runs this volume (" + VX.osName(applianceOf(v).host_os) + ") does not answer " +
      "the server, so it cannot be moved or mounted here. Start that computer or bring it back online. " +
      "If it is gone for good: Rebuild.";
  };

  VX.applianceState = function (v) {
    var a = applianceOf(v);
    var there = VX.osName(a.host_os);
    var here = hereLine(v) !== null;
    if (here && movedAway(v)) {
      if (a.online === true) {
        return { label: "moved to " + there + " · " + (upHere(v) ? "idle" : "stopped") + " here", tone: "" };
      }
      return { label: "moved to another computer · not heard from there yet", tone: "warn" };
    }
    var since = VX.offlineSinceOf(v);
    if (here && since) {
      return { label: "running here · server not reached since " + VX.localDate(since), tone: "warn" };
    }
    if (here && upHere(v)) {
      return a.online === true ? { label: "running here", tone: "ok" } : { label: "running here · connecting", tone: "warn" };
    }
    if (here) return { label: "stopped here", tone: "warn", stoppedHere: true };
    if (a.online === true) return { label: "running on " + there, tone: "" };
    if (VX.silentElsewhere(v)) return { label: "on " + there + " · not answering the server", tone: "warn" };
    if (!VX.engineRunning()) return { label: "engine stopped", tone: "muted" };
    return { label: "not running", tone: "muted" };
  };

  VX.canMoveHere = function (v) {
    return !!containerOf(v) && notHereOrMoved(v) && applianceOf(v).online === true;
  };

  VX.allSynced = function () {
    return volumeList().every(function (v) {
      var label = VX.offsiteState(v).label;
      return label.indexOf("100%") === 0 || label === "…" || label.indexOf("not started") === 0;
    });
  };

  VX.resizeOf = function (v) {
    var own = VX.asDict(VX.asDict(statusOf(v)).resize);
    if (!VX.isEmpty(own)) return own;
    return VX.asDict(VX.asDict(v).resize);
  };

  VX.keyOwner = function (v) {
    v = VX.asDict(v);
    return VX.str(v.key_volume) || VX.str(v.name);
  };

  VX.keyState = function (v) {
    var k = st.keys[VX.keyOwner(v)];
    return k === undefined ? null : k;
  };

  VX.keyPathText = function (v) {
    var k = VX.keyState(v);
    if (k && k.path) return k.path;
    return "~/" + (st.keyDir || ".velx") + "/velx-" + VX.keyOwner(v) + ".key";
  };

  VX.restorePointsResult = function (id, since) {
    var params = { volume_id: id, cached: true, since: since || "24h" };
    return VX.rpc("restore_points.list", params, 120).then(function (r) {
      r = VX.asDict(r);
      if (r.listing === true) return { points: [], listing: true, note: VX.str(r.note) };
      var points = VX.asList(r.recovery_points);
      if (!points.length && typeof r.raw === "string") {
        try {
          points = VX.asList(VX.asDict(JSON.parse(r.raw)).recovery_points);
        } catch (e) {
          points = [];
        }
      }
      if (!points.length) points = VX.asList(r.points);
      points = points.slice().sort(function (a, b) {
        var x = VX.str(VX.asDict(a).timestamp), y = VX.str(VX.asDict(b).timestamp);
        return x < y ? -1 : x > y ? 1 : 0;
      });
      return { points: points };
    }, function (e) {
      return { points: [], error: VX.errText(e) };
    });
  };

  VX.restorePoints = function (id, since) {
    return VX.restorePointsResult(id, since).then(function (r) { return r.points; });
  };

  VX.checkList = function (checks) {
    return VX.h("div.checks", VX.asList(checks).map(function (c) {
      c = VX.asDict(c);
      var ok = c.ok === true;
      return VX.h("div.check",
        VX.h("span.check-mark." + (ok ? "ok" : "warn"), { "aria-label": ok ? "in order" : "needs attention" },
          ok ? "✓" : "!"),
        VX.h("div",
          VX.h("b", VX.str(c.name)),
          c.info ? VX.h("div.small", VX.str(c.info)) : null,
          c.fix ? VX.h("div.small.mono.selectable", VX.str(c.fix)) : null));
    }));
  };

  // Shared actions.

  function hasAny(text, words) {
    return words.some(function (w) { return text.indexOf(w) >= 0; });
  }

  VX.deployAndMount = function (id, name, o) {
    o = o || {};
    if (st.mounting[id]) return Promise.resolve();
    var proto = VX.str(o.proto || VX.asDict(VX.volumeByID(id)).presentation_type || "smb").toLowerCase();
    var smb = proto.indexOf("smb") >= 0;
    var iscsi = !smb && proto.indexOf("iscsi") >= 0;
    var drive = smb || iscsi;
    var served = !drive && (o.created || o.move);
    st.mounting[id] = "starting";
    VX.toast(o.move ? "Moving " + name + " to this PC: the appliance on the other computer stops once its " +
      "last writes reach the vault…" : "Starting the appliance for " + name + "…");
    redraw();
    var done = served ? name + " is served" + (o.move ? " from this PC" : ": its appliance is running") : undefined;
    var method = o.move ? "appliance.move" : "appliance.deploy";
    return VX.run(method, { volume_id: id }, { timeout: o.move ? 4000 : 1800, done: done }).then(function (r) {
      if (r === undefined || served) return;
      st.mounting[id] = "mounting";
      redraw();
      return attach(id, smb).then(function (outcome) {
        if (outcome.error) return VX.toast(outcome.error, { error: true });
        var point = VX.str(outcome.mountpoint);
        if (iscsi) {
          if (point.indexOf("\\\\.\\") === 0) point = point.slice(4);
          return VX.toast(name + " is connected" + (point ? " as " + point : "") + ".");
        }
        VX.toast(name + " is mounted" + (point ? " as " + point : "") + ".");
      });
    }).then(function () {
      delete st.mounting[id];
      return VX.refresh();
    }).then(redraw);
  };

  // Up to four attaches, a pause between them, as long as another try can help.
  function attach(id, smb) {
    var tryOnce = function (n) {
      return VX.rpc("mount.attach", { volume_id: id }, 420).then(function (r) {
        return { mountpoint: VX.asDict(r).mountpoint };
      }, function (e) {
        var text = VX.errText(e);
        if (!smb || hasAny(text, ATTACH_STOP_WORDS) || n >= ATTACH_TRIES) return { error: text };
        return VX.sleep(ATTACH_PAUSE_MS).then(function () { return tryOnce(n + 1); });
      });
    };
    return tryOnce(1);
  }

  VX.stopEngineSafely = function () {
    var vm = VX.asDict(st.vm);
    if (VX.str(vm.held)) {
      VX.toast(VX.str(vm.held));
      return Promise.resolve();
    }
    var says = VX.str(vm.stop_says) || "Every volume on this PC is unmounted after its last change has " +
      "reached the vault; then the engine stops. Nothing is lost.";
    return VX.confirm("Stop safely?", says, { verb: "Stop safely" }).then(function (yes) {
      if (!yes) return;
      VX.toast("stopping safely…");
      return VX.run("engine.stop_safely", {}, { timeout: 4200 }).then(function (r) {
        if (r !== undefined) VX.toast(VX.str(VX.asDict(r).note) || "Every change reached the vault; the engine is stopped.");
        return VX.refresh();
      });
    });
  };

  VX.startEngine = function () {
    return VX.run("vm.start", {}, { timeout: 600, done: "engine started" }).then(function () { return VX.refresh(); });
  };

  VX.setUpEngine = function () {
    VX.toast("Setting up the engine…");
    return VX.run("vm.prepare", {}, { timeout: 3600, done: "The engine is ready." }).then(function () {
      return VX.refresh();
    });
  };

  VX.resizeVolume = function (id, name, n, grow) {
    VX.toast((grow ? "Growing " : "Shrinking ") + name + " to " + n + " GB. Its row shows the progress; the " +
      "drive comes back by itself when the appliance is done.");
    setTimeout(function () { VX.refresh(); }, RESIZE_FIRST_LOOK_MS);
    return VX.rpc("volumes.resize", { volume_id: id, size_bytes: n * VX.GIB }, 21600).then(function (r) {
      VX.toast(name + " is now " + n + " GB" + (VX.asDict(r).remounted === true ? " and mounted again." : "."));
    }, function (e) {
      VX.toastError(e);
    }).then(function () { return VX.refresh(); });
  };

  // Updates.

  function sentence(text) {
    var t = VX.str(text).trim();
    if (!t) return "";
    t = t.charAt(0).toUpperCase() + t.slice(1);
    return /[.!?]$/.test(t) ? t : t + ".";
  }

  VX.updateAvailable = function () {
    return VX.asDict(st.update).available === true;
  };

  function availableLine() {
    return (st.product || "Vellumix") + " " + VX.str(VX.asDict(st.update).latest) + " is available.";
  }

  VX.updateStatus = function () {
    if (VX.updateAvailable()) return availableLine();
    if (st.update == null) return "Checking for updates…";
    var u = VX.asDict(st.update);
    if (u.error !== undefined) return "Update check failed: " + VX.str(u.error);
    return sentence(u.note) || "Up to date.";
  };

  VX.updateCheckDue = function () {
    if (!st.updateCheckedAt) return true;
    var failed = st.update != null && VX.asDict(st.update).error !== undefined;
    return Date.now() - st.updateCheckedAt > (failed ? UPDATE_RETRY_MS : UPDATE_EVERY_MS);
  };

  VX.checkUpdate = function (quiet) {
    st.updateCheckedAt = Date.now();
    return VX.rpc("update.check", {}, 20).then(function (r) {
      st.update = VX.asDict(r);
      if (!quiet) {
        VX.toast(VX.updateAvailable() ? availableLine() :
          sentence(st.update.note) || (st.product || "Vellumix") + " " + st.appVersion + " is the latest.");
      }
    }, function (e) {
      if (quiet) st.update = { error: VX.errText(e) };
      else VX.toastError(e);
    }).then(backgroundRedraw);
  };

  VX.installUpdate = function () {
    if (st.updating) return Promise.resolve();
    st.updating = true;
    redraw();
    var latest = VX.str(VX.asDict(st.update).latest);
    VX.toast("Downloading Vellumix " + latest + "…");
    return VX.run("update.download", {}, { timeout: 900 }).then(function (r) {
      if (r === undefined) return;
      var path = VX.str(VX.asDict(r).path);
      if (!path) return VX.toast("No installer was downloaded.", { error: true });
      return window.velx.runInstaller(path).then(function () {
        VX.toast("The installer for Vellumix " + latest + " is open. Vellumix closes now; open it again when " +
          "the installer is done.");
        setTimeout(function () { window.velx.quit(); }, QUIT_AFTER_INSTALLER_MS);
      }, function (e) {
        VX.toast(VX.errText(e) + " The installer is at " + path + ".", { error: true });
        return window.velx.revealPath(path).catch(function () {});
      });
    }).catch(function (e) {
      VX.toastError(e);
    }).then(function () {
      st.updating = false;
      redraw();
    });
  };

  // The error report.

  VX.reportContext = function () {
    return {
      app: "desktop-" + st.os,
      app_version: st.appVersion,
      engine: VX.str(VX.asDict(st.vm).status),
      signed_in: VX.signedIn(),
    };
  };

  // The platform's name comes from the bridge's info; asked here when the start did not.
  function knowOS() {
    if (st.os) return Promise.resolve();
    return window.velx.info().then(function (i) { st.os = VX.str(VX.asDict(i).os); }, function () {});
  }

  VX.saveReport = function () {
    return knowOS().then(function () {
      var params = { where: "manual", message: "saved from the app", context: VX.reportContext() };
      return VX.run("diagnostics.save", params, { timeout: 90 }).then(function (r) {
      if (r === undefined) return;
      var path = VX.str(VX.asDict(r).path);
      VX.toast("Report saved to " + path + ". Send it to " + VX.str(build().supportAddress) + ".");
      if (path) return window.velx.revealPath(path).catch(function () {});
      });
    });
  };

  // Adds to VX: allocatedBytes, allSynced, applianceState, applyTheme, busy, canMoveHere, capacityBytes,
  //   checkList, checkUpdate, connect, deployAndMount, engineRunning, get, homeStore, installUpdate, isAdmin,
  //   keyOwner, keyPathText, keyState, mountOf, offlineSinceOf, offsiteState, osName, overageMessage,
  //   planName, refresh, render, reportContext, resizeOf, resizeVolume, restorePoints, restorePointsResult,
  //   rpc, run, saveReport, setUpEngine, signedIn, silentElsewhere, silentElsewhereText, st, startEngine,
  //   stopEngineSafely, supplyKey, themeName, THEMES, updateAvailable, updateCheckDue, updateStatus,
  //   usedBytes, volumeByID.
})(window.VX = window.VX || {});
