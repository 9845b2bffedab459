// The window shell, sign-in and start of the page: the one view drawn from VX.st (the waiting
// screens, the first-run sign-in, or the navigation with the chosen board), drawn once per
// script step and never under the user's hand, the navigation's foot, the banner while the
// control plane cannot be reached, the tray menu's state and choices, and the page's start.
// Takes from VX: applyTheme, asDict, asList, bar, bidiSafe, brand, brandMark, btn, build, busy,
//   capacityBytes, captureFocus, captureScroll, card, checkList, confirm, connect, engineRunning, errText,
//   gb, get, h, input, installUpdate, isAdmin, modalOpen, newVolume, overageMessage, planName, readEnrolLink,
//   refresh, restoreFocus, restoreScroll, rpc, saveReport, setHelp, setUpEngine, signedIn, spinner, st,
//   startEngine, stopEngineSafely, str, svg, themeName, toast, toggle, updateAvailable, usedBytes.
(function (VX) {
  "use strict";

  var st = VX.st;
  var h = VX.h;

  // A background redraw waits while the user holds a pointer button, has a list open or has
  // text selected, each for at most this long; it is tried again this often.
  var HOLD_POINTER_MS = 10000;
  var HOLD_LIST_MS = 20000;
  var HOLD_SELECTION_MS = 30000;
  var RETRY_MS = 5000;
  var ENROL_TIMEOUT = 60;
  var PREFLIGHT_TIMEOUT = 60;
  var UNTRUSTED_CA_CODE = -32004;
  // The product word's API tokens and enrolment codes.
  var API_TOKEN_PREFIX = "velx_";
  var ENROL_CODE_PREFIX = "velx-";

  VX.boards = VX.boards || {};

  // Line drawings of 16 pixels: [tag, attributes] pairs.
  var ICONS = {
    volumes: [["rect", { x: 2, y: 4, width: 12, height: 8, rx: 1.5 }], ["line", { x1: 4.5, y1: 9.5, x2: 8, y2: 9.5 }],
      ["circle", { cx: 11.5, cy: 9.5, r: 0.6 }]],
    timetravel: [["circle", { cx: 8.5, cy: 8.5, r: 5.5 }], ["path", { d: "M8.5 5.5v3l2 1.5" }],
      ["path", { d: "M3 8.5a5.5 5.5 0 0 1 1-3.2M1.8 4.2L3.9 5.4l.7-2.3" }]],
    policy: [["rect", { x: 2, y: 3, width: 12, height: 11, rx: 1.5 }], ["line", { x1: 2, y1: 6.5, x2: 14, y2: 6.5 }],
      ["line", { x1: 5, y1: 1.5, x2: 5, y2: 4 }], ["line", { x1: 11, y1: 1.5, x2: 11, y2: 4 }]],
    export: [["path", { d: "M2 5l6-3 6 3v6l-6 3-6-3z" }], ["path", { d: "M2 5l6 3 6-3M8 8v6" }]],
    directory: [["circle", { cx: 6, cy: 5.5, r: 2.3 }], ["path", { d: "M1.8 13.5a4.2 4.2 0 0 1 8.4 0" }],
      ["circle", { cx: 11.3, cy: 6, r: 1.8 }], ["path", { d: "M11 9.6a3.4 3.4 0 0 1 3.4 3.4" }]],
    storage: [["ellipse", { cx: 8, cy: 4, rx: 5, ry: 2 }], ["path", { d: "M3 4v8c0 1.1 2.2 2 5 2s5-.9 5-2V4" }],
      ["path", { d: "M3 8c0 1.1 2.2 2 5 2s5-.9 5-2" }]],
    account: [["circle", { cx: 8, cy: 5.5, r: 2.8 }], ["path", { d: "M2.8 14a5.2 5.2 0 0 1 10.4 0" }]],
    operator: [["rect", { x: 2, y: 2.5, width: 12, height: 4.5, rx: 1 }], ["rect", { x: 2, y: 9, width: 12, height: 4.5, rx: 1 }],
      ["line", { x1: 4.5, y1: 4.75, x2: 6, y2: 4.75 }], ["line", { x1: 4.5, y1: 11.25, x2: 6, y2: 11.25 }]],
    advanced: [["rect", { x: 1.5, y: 2.5, width: 13, height: 11, rx: 1.5 }], ["path", { d: "M4.5 6.5l2 1.75-2 1.75" }],
      ["line", { x1: 8, y1: 10.5, x2: 11.5, y2: 10.5 }]],
  };

  VX.SECTIONS = [
    { id: "volumes", label: "Volumes" },
    { id: "timetravel", label: "Driftglass" },
    { id: "policy", label: "Keepline" },
    { id: "export", label: "Get a copy of my data" },
    { id: "directory", label: "Directory & access" },
    { id: "storage", label: "Storage" },
    { id: "account", label: "Account & engine" },
    { id: "operator", label: "Operator" },
    { id: "advanced", label: "Advanced" },
  ];

  function icon(id) {
    return VX.svg("svg", { viewBox: "0 0 16 16", width: 16, height: 16, fill: "none", stroke: "currentColor",
      "stroke-width": 1.3, "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true" },
    (ICONS[id] || []).map(function (part) { return VX.svg(part[0], part[1]); }));
  }

  function sectionOf(id) {
    return VX.SECTIONS.filter(function (s) { return s.id === id; })[0] || null;
  }

  function boardOf(id) {
    var s = sectionOf(id);
    if (!s) return boardOf("volumes");
    return VX.boards[id];
  }

  // Drawing.

  var scheduled = false;
  var foreground = false;
  var putOff = false;
  var toTop = false;
  var pointerDownAt = 0;
  var listOpenedAt = 0;
  var selectedAt = 0;

  VX.render = function (o) {
    if (!(o && o.background)) foreground = true;
    if (scheduled) return;
    scheduled = true;
    Promise.resolve().then(draw);
  };

  VX.go = function (section) {
    st.section = section;
    var b = VX.boards[section];
    if (b && typeof b.enter === "function") b.enter();
    toTop = true;
    VX.render({});
  };

  function shellRoot() { return document.getElementById("app"); }

  function selectionInShell() {
    var sel = document.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount === 0) return false;
    var node = sel.getRangeAt(0).commonAncestorContainer;
    return shellRoot().contains(node);
  }

  function userHolds(now) {
    if (pointerDownAt && now - pointerDownAt < HOLD_POINTER_MS) return true;
    if (listOpenedAt && now - listOpenedAt < HOLD_LIST_MS) return true;
    return !!selectedAt && now - selectedAt < HOLD_SELECTION_MS && selectionInShell();
  }

  function draw() {
    scheduled = false;
    var asked = foreground;
    foreground = false;
    if (!asked && userHolds(Date.now())) {
      putOff = true;
      return;
    }
    putOff = false;
    var root = shellRoot();
    var focus = VX.captureFocus(root);
    var scroll = VX.captureScroll(root);
    if (toTop) delete scroll.main;
    toTop = false;
    var view;
    try {
      view = buildView();
    } catch (e) {
      view = h("div.center", h("h2", "This screen could not be drawn"),
        h("pre.small.mono.selectable", VX.str(e && e.stack ? e.stack : e)));
    }
    root.replaceChildren(view);
    VX.restoreScroll(root, scroll);
    VX.restoreFocus(root, focus);
    sendTrayState();
  }

  // A redraw that was put off, tried again now.
  function retry() {
    if (putOff) VX.render({ background: true });
  }

  document.addEventListener("pointerdown", function (ev) {
    pointerDownAt = Date.now();
    var onList = ev.target instanceof Element && ev.target.closest("select");
    listOpenedAt = onList && !listOpenedAt ? Date.now() : 0;
  }, true);
  ["pointerup", "pointercancel"].forEach(function (name) {
    document.addEventListener(name, function () {
      pointerDownAt = 0;
      retry();
    }, true);
  });
  ["change", "focusout"].forEach(function (name) {
    document.addEventListener(name, function () {
      listOpenedAt = 0;
      retry();
    }, true);
  });
  document.addEventListener("keydown", function (ev) {
    if (ev.key !== "Escape") return;
    listOpenedAt = 0;
    retry();
  }, true);
  document.addEventListener("selectionchange", function () {
    if (selectionInShell()) {
      selectedAt = Date.now();
      return;
    }
    selectedAt = 0;
    retry();
  });
  setInterval(retry, RETRY_MS);

  // The views.

  function buildView() {
    if (st.phase !== "ready") return waitingView();
    if (!st.loaded) return h("div.center", VX.brandMark(64), VX.spinner(true));
    if (!VX.signedIn() || st.switching) return signInView();
    return shellView();
  }

  function waitingView() {
    if (st.phase === "down") {
      return h("div.center", VX.brandMark(64),
        h("h2", "The Vellumix background service is not answering"),
        st.agentError ? h("p.alert.selectable", { role: "alert" }, st.agentError) : null,
        h("p.lead", "The service (velx-agent) holds this PC's sign-in, runs the engine and mounts your " +
          "volumes. It is installed beside this app and starts with it; if it keeps failing, reinstall Vellumix."),
        VX.btn("Retry", function () { VX.connect(); }, { kind: "primary", size: "lg" }));
    }
    return h("div.center", VX.brandMark(64),
      h("h2", st.starting ? "Starting the Vellumix background service…" : "Connecting to the Vellumix background service…"),
      st.agentError ? h("p.alert.selectable", { role: "alert" }, st.agentError) : null,
      h("p.lead", "It holds this PC's sign-in, runs the engine and mounts your volumes. This takes a few seconds."),
      VX.spinner(true));
  }

  function shellView() {
    if (st.section === "operator" && !VX.isAdmin()) st.section = "volumes";
    var current = sectionOf(st.section) ? st.section : "volumes";
    var board = boardOf(current);
    var nav = h("nav.nav", { "aria-label": "Sections", dataset: { scroll: "nav" } }, VX.brand(),
      VX.SECTIONS.filter(function (s) { return s.id !== "operator" || VX.isAdmin(); }).map(function (s) {
        var on = s.id === current;
        return h("button.nav-item" + (on ? ".on" : ""), {
          type: "button",
          "aria-current": on ? "page" : null,
          onclick: function () { VX.go(s.id); },
        }, icon(s.id), h("span", s.label));
      }),
      h("div.nav-space"), foot());
    var main = h("main.main" + (board.full ? ".full" : ""), { dataset: { scroll: board.full ? null : "main" } },
      banner(), board.render());
    return h("div.shell", nav, main);
  }

  function banner() {
    var cp = VX.asDict(VX.asDict(st.auth).control_plane);
    if (cp.reachable !== false) return null;
    return h("div.banner", { role: "alert" }, h("span", VX.str(cp.message)),
      VX.btn("Sign in with another code…", function () {
        st.switching = true;
        VX.render({});
      }, { size: "sm" }));
  }

  function foot() {
    var used = VX.usedBytes();
    var total = VX.capacityBytes();
    var plan = VX.planName();
    var email = VX.str(VX.asDict(st.auth).email);
    var status = VX.str(VX.asDict(st.vm).status);
    var running = VX.engineRunning();
    var overage = VX.overageMessage();
    var version = st.product + " " + st.appVersion +
      (st.agentVersion && st.agentVersion !== st.appVersion ? " · agent " + st.agentVersion : "");
    var update = null;
    if (VX.updateAvailable()) {
      update = VX.btn(st.updating ? "Updating…" : "Update to " + VX.str(VX.asDict(st.update).latest),
        function () { VX.installUpdate(); },
        { kind: "primary", size: "sm", disabled: st.updating || VX.busy() });
    }
    return h("div.nav-foot",
      h("div.foot-plan", { title: plan }, plan),
      h("div.small", VX.gb(used) + " / " + VX.gb(total)),
      VX.bar(total > 0 ? used / total : 0),
      h("div.small.muted", "Includes locked history"),
      overage ? h("div.small.warn-text", overage) : null,
      h("div.foot-engine", h("span.dot" + (running ? ".ok" : ".warn"), { "aria-hidden": "true" }),
        running ? "Engine running" : status ? "Engine " + status : "Engine not set up"),
      h("div.foot-email", { title: email }, email),
      h("div.small.muted", version),
      h("div.row",
        st.help ?
          VX.btn("Hide explanations", function () { VX.setHelp(false); },
            { kind: "primary", size: "sm", title: "Show what each thing is and what happens next" }) :
          VX.btn("Explain", function () { VX.setHelp(true); },
            { size: "sm", title: "Show what each thing is and what happens next" }),
        update));
  }

  // The tray menu's state, sent when it changed since the last send.

  var lastTray = null;

  function sendTrayState() {
    if (!window.velx || typeof window.velx.trayState !== "function") return;
    var state = {
      connected: st.phase === "ready",
      signedIn: st.loaded && VX.signedIn(),
      engineKnown: st.vmKnown === true,
      engine: VX.str(VX.asDict(st.vm).status),
      mounts: VX.asList(st.mounts).map(function (m) {
        m = VX.asDict(m);
        return { name: VX.str(m.name), mountpoint: VX.str(m.mountpoint) };
      }),
    };
    var text = JSON.stringify(state);
    if (text === lastTray) return;
    lastTray = text;
    window.velx.trayState(state).catch(function () {
      if (lastTray === text) lastTray = null;
    });
  }

  VX.trayAction = function (action) {
    if (st.phase !== "ready" || VX.modalOpen()) return;
    if (action === "engine-stop") {
      if (!VX.busy()) VX.stopEngineSafely();
      return;
    }
    if (action === "engine-start") {
      if (!VX.busy()) VX.startEngine();
      return;
    }
    if (!st.loaded || !VX.signedIn()) return;
    if (action === "engine-setup") VX.go("account");
    if (action === "timetravel") VX.go("timetravel");
    if (action === "newvolume") {
      VX.go("volumes");
      if (typeof VX.newVolume === "function") VX.newVolume();
    }
  };

  // The sign-in screen.

  var form = { code: "", api: "", other: false, checks: null, error: "", running: false,
    checksAsked: false, offered: null, tried: null, consenting: false };

  function isLink(text) {
    return /^[a-z][a-z0-9+.-]*:\/\//i.test(text);
  }

  function hostOf(address) {
    var m = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/i.exec(VX.str(address));
    return m ? m[1] : VX.str(address);
  }

  // A code or link the app was given: a code signs in at once; a link, which a web page may have
  // opened, only once the user agrees.
  function takePending() {
    var pending = VX.str(st.pendingEnrol).trim();
    if (!pending || form.running || form.consenting) return;
    st.pendingEnrol = "";
    form.code = pending;
    if (!isLink(pending)) {
      Promise.resolve().then(function () { signIn(); });
      return;
    }
    // The dialog names the address and authority that the sign-in then passes to the agent, so
    // both come from this one reading of the link; a link without an address signs in where this
    // PC is signed in now (the agent's own address when signed out).
    var read = VX.readEnrolLink(pending);
    if (read.error) {
      form.code = "";
      form.error = read.error;
      VX.render({});
      return;
    }
    form.error = "";
    var auth = VX.asDict(st.auth);
    var params = { code: pending };
    var api = read.api || VX.str(auth.api);
    if (api) params.api = api;
    if (read.ca) params.ca_fingerprint = read.ca;
    var body = "It signs this PC in at " + (api ? VX.bidiSafe(api) : "the control plane this app is set up for") +
      (read.ca ? ", trusting the certificate authority " + VX.bidiSafe(read.ca) : "") +
      (VX.signedIn() && VX.str(auth.email) ? ", in place of " + VX.bidiSafe(auth.email) : "") + ".";
    form.consenting = true;
    Promise.resolve().then(function () {
      return VX.confirm("Sign in with this link?", body, { verb: "Sign in" });
    }).then(function (yes) {
      form.consenting = false;
      if (yes) return signIn("", params);
      VX.render({});
    });
  }

  // Signs in with the form's code (and its address when "Another control plane" is on), or with
  // the parameters a consent named; fingerprint, when given, trusts the authority offered.
  function signIn(fingerprint, given) {
    var code = form.code.trim();
    if (!code) {
      form.error = "Paste the code or the link first.";
      VX.render({});
      return Promise.resolve();
    }
    if (code.indexOf(API_TOKEN_PREFIX) === 0) {
      form.error = "That is an API token. The app signs in with an enrolment code (" + ENROL_CODE_PREFIX +
        "…) or link: on the Download page, Create enrolment code.";
      VX.render({});
      return Promise.resolve();
    }
    form.error = "";
    form.running = true;
    VX.render({});
    var params = Object.assign({}, given || { code: code });
    if (!given && form.other && form.api.trim()) params.api = form.api.trim();
    form.tried = Object.assign({}, params);
    if (fingerprint) params.ca_fingerprint = fingerprint;
    form.offered = null;
    return VX.rpc("auth.enroll", params, ENROL_TIMEOUT).then(function (r) {
      st.switching = false;
      VX.toast("Signed in as " + VX.str(VX.asDict(r).email) + ". The velx command works too.");
      form.code = "";
      st.section = "volumes";
      return VX.refresh().then(function () {
        form.running = false;
        VX.render({});
        if (VX.asDict(st.vm).exists === true) return;
        return VX.confirm("Set up the engine?", "Vellumix runs your volumes in a small virtual machine on this " +
          "PC. Setting it up downloads about 600 MB from " + hostOf(VX.asDict(VX.build).downloadBase) +
          " and takes a few minutes.", { verb: "Set up" }).then(function (yes) {
          if (yes) return VX.setUpEngine();
        });
      });
    }, function (e) {
      if (e != null && typeof e === "object" && e.code === UNTRUSTED_CA_CODE && e.data != null) {
        form.offered = VX.asDict(e.data);
      } else {
        form.error = VX.errText(e);
      }
    }).then(function () {
      form.running = false;
      VX.render({});
    });
  }

  function signInView() {
    if (!form.checksAsked) {
      form.checksAsked = true;
      VX.get("preflight.run", {}, PREFLIGHT_TIMEOUT).then(function (r) {
        if (r === undefined) return;
        form.checks = r;
        VX.render({ background: true });
      });
    }
    takePending();
    var auth = VX.asDict(st.auth);
    var disabled = form.running || VX.busy();
    var offered = form.offered;
    var trust = offered ? h("div.trust",
      h("b", VX.str(offered.api) + " signs with its own certificate authority."),
      h("div", VX.str(offered.subject)),
      h("div.mono.selectable", VX.str(offered.display)),
      h("p.small", "Compare the fingerprint with the one on the control plane's Download page. Trusting it changes " +
        "nothing else on this PC."),
      VX.btn(form.running ? "Signing in…" : "Trust this authority and sign in",
        function () { signIn(VX.str(offered.fingerprint), form.tried); }, { kind: "primary", disabled: disabled })) : null;
    return h("div.signin",
      VX.brandMark(72),
      h("h1", st.switching ? "Sign in with another code" : "Welcome to " + st.product),
      st.switching ? h("p", "This PC is signed in as " + VX.str(auth.email) + " at " + VX.str(auth.api) +
        ". Signing in with another code replaces that sign-in on this PC; the volumes of the other account " +
        "stay where they are.") : null,
      h("p", "Sign this PC in with the enrolment code from your Download page. The code works once and expires " +
        "after a day."),
      VX.card(h("h2", "Sign in"),
        VX.input({ mono: true, placeholder: "Enrolment code or link", fk: "fr-code", value: form.code,
          oninput: function (v) { form.code = v; }, onenter: function () { signIn(); } }),
        VX.toggle({ checked: form.other, label: "Another control plane", fk: "fr-other",
          onchange: function (on) { form.other = on; VX.render({}); } }),
        form.other ? VX.input({ placeholder: "Control plane address (IP or name)", fk: "fr-api", value: form.api,
          oninput: function (v) { form.api = v; }, onenter: function () { signIn(); } }) : null,
        form.error ? h("p.error", { role: "alert" }, form.error) : null,
        trust,
        h("div.row",
          st.switching ? VX.btn("Cancel", function () {
            st.switching = false;
            VX.render({});
          }, { size: "lg" }) : null,
          VX.btn(form.running ? "Signing in…" : "Sign in", function () { signIn(); },
            { kind: "primary", size: "lg", disabled: disabled }))),
      VX.card(h("h2", "This PC"),
        h("div.row", VX.btn("Save a report to a file", function () { VX.saveReport(); }, { size: "sm",
          title: "Writes what the app knows about this PC to a file on the Desktop, for support; no data or keys" })),
        h("p.small", "What the engine needs. A line that is not right shows what fixes it."),
        VX.checkList(VX.asDict(form.checks).checks || form.checks)));
  }

  // The page's start.

  VX.applyTheme(VX.themeName());
  Promise.resolve().then(function () {
    return window.velx.info();
  }).then(function (i) {
    i = VX.asDict(i);
    st.appVersion = VX.str(i.version) || "dev";
    st.product = VX.str(i.product) || "Vellumix";
    st.selfHosted = i.self_hosted === true;
    st.hostName = VX.str(i.hostname);
    st.socket = VX.str(i.socket);
    st.pendingEnrol = VX.str(i.enroll);
    st.keyDir = VX.str(i.key_dir) || ".velx";
    st.command = VX.str(i.command) || "velx";
    st.os = VX.str(i.os);
  }, function () {}).then(function () {
    VX.render({});
    return VX.connect();
  });

  // Adds to VX: boards, go, render, SECTIONS, trayAction.
})(window.VX = window.VX || {});
