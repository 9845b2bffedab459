// The Operator section's hubs tab: the control plane's storage hubs with their disk, health,
// replication and build state and their actions, a promotion in progress and followed, the
// replication at a glance; and the two wizards that add a hub: the first hub, which the control
// plane builds over SSH, and every later one, which the serving primary builds as a standby.
// Takes from VX: ago, asDict, asList, bar, btn, busy, card, code, confirm, dialog, duration, errText, get, h,
//   input, isEmpty, note, num, onSignInChange, optNum, parseDate, pill, prompt, rate, render, rpc, run,
//   sleep, spinner, stored, str, toast.
(function (VX) {
  "use strict";

  var h = VX.h;
  var POLL_MS = 5000;
  var PROMOTION_SHOWN_MS = 15 * 60 * 1000;
  var READY_LAG_S = 60;
  var TOO_FAR_LAG_S = 900;
  var FULL_PCT = 85;
  var CAUGHT_UP_PCT = 99;
  var DETAIL_CHARS = 160;
  var DEFAULT_FIRST_TOTAL = 5;
  var ADD_TOTAL = 8;
  var T = { list: 60, build: 60, replication: 60, promoteStatus: 30, act: 300, scan: 120, address: 120, enable: 60,
    demote: 1800, revoke: 120, promote: 1800, retire: 1800, bootstrap: 120, bootstrapGet: 60, bootstrapSet: 180,
    bootstrapDelete: 60, key: 60, add: 120, buildSet: 120 };

  VX.FINGERPRINT_COMMAND = "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub";
  VX.UDP_LISTEN_PROBE = "python3 -c \"import socket;s=socket.socket(2,2);s.bind(('',51820))\n" +
    "d,a=s.recvfrom(99);s.sendto(b'PONG',a);print('replied to',a)\"";
  VX.udpSendProbe = function (address) {
    return "python3 -c \"import socket;s=socket.socket(2,2);s.settimeout(3)\n" +
      "s.sendto(b'PING',('" + address + "',51820));print(s.recvfrom(99))\"";
  };

  // An address that may be written into the commands an operator pastes on a machine.
  VX.isHostAddress = function (text) {
    var t = VX.str(text);
    return /^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$/.test(t) && t.indexOf("..") < 0;
  };
  var NOT_AN_ADDRESS = "That is not a hostname or IP address.";
  var SERVER_IP = "<server-ip>";

  VX.op = VX.op || {};
  var hb = { hubs: [], needsBootstrap: false, primaryName: "", replication: null, promote: null, builds: {},
    wizard: "", error: "", following: false, first: null, add: null };
  VX.hb = hb;
  VX.onSignInChange(function () {
    hb.hubs = [];
    hb.needsBootstrap = false;
    hb.primaryName = "";
    hb.replication = null;
    hb.promote = null;
    hb.builds = {};
    hb.error = "";
  });

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }
  function listOf(r, key) {
    return VX.asList(Array.isArray(r) ? r : VX.asDict(r)[key]).map(VX.asDict);
  }
  function isPrimary(s) { return VX.str(s.role) === "primary"; }
  function primaryWord() { return hb.primaryName || "The primary"; }

  // Reading.

  function loadRows() {
    return VX.rpc("admin.hubs.list", {}, T.list).then(function (r) {
      var d = VX.asDict(r);
      hb.hubs = listOf(r, "hubs");
      hb.needsBootstrap = typeof d.needs_bootstrap === "boolean" ? d.needs_bootstrap : hb.hubs.length === 0;
      hb.primaryName = VX.str(d.primary);
      hb.error = "";
    }, function (e) {
      hb.error = VX.errText(e);
    }).then(function () {
      backgroundRedraw();
      var running = hb.hubs.filter(function (s) { return VX.str(s.onboard_state) === "running"; });
      var builds = Promise.all(running.map(function (s) {
        return VX.get("admin.hubs.build", { site_id: s.id }, T.build).then(function (b) {
          return b === undefined ? null : [VX.str(s.id), VX.asDict(b)];
        });
      })).then(function (answers) {
        var kept = {};
        answers.forEach(function (a) { if (a) kept[a[0]] = a[1]; });
        hb.builds = kept;
      });
      var replication = VX.get("admin.hubs.replication", {}, T.replication).then(function (r) {
        if (r !== undefined) hb.replication = VX.asDict(r);
      });
      var promotion = VX.get("admin.hubs.promote_status", {}, T.promoteStatus).then(function (r) {
        if (r !== undefined) hb.promote = VX.asDict(r);
      });
      return Promise.all([builds, replication, promotion]);
    }).then(backgroundRedraw);
  }

  function load() {
    return loadRows().then(function () {
      if (VX.str(VX.asDict(hb.promote).state) === "running") followPromotion();
    });
  }
  VX.hubsLoad = load;

  function followPromotion() {
    if (hb.following) return Promise.resolve();
    hb.following = true;
    var step = function () {
      if (VX.str(VX.asDict(hb.promote).state) !== "running") return Promise.resolve();
      return VX.sleep(POLL_MS).then(function () {
        return VX.get("admin.hubs.promote_status", {}, T.promoteStatus);
      }).then(function (r) {
        if (r !== undefined) hb.promote = VX.asDict(r);
        backgroundRedraw();
        return step();
      });
    };
    return step().then(function () {
      hb.following = false;
      var p = VX.asDict(hb.promote);
      if (p.state === "ok") VX.toast(VX.str(p.site) + " is now primary");
      if (p.state === "failed") VX.toast("Promoting " + VX.str(p.site) + " failed", { error: true });
      return loadRows();
    });
  }

  // Facts.

  function danger(line, words) {
    return words.some(function (w) { return line.indexOf(w) >= 0; });
  }

  // The replication sentence of a standby row or a replication cell, the lines under it and the
  // percentage it holds (null when not given).
  VX.replFacts = function (r) {
    r = VX.asDict(r);
    var pct = VX.optNum(r.repl_pct);
    var lag = VX.optNum(r.lag_s);
    var pending = VX.optNum(r.pending_bytes);
    var speed = VX.optNum(r.speed_bps);
    var eta = VX.optNum(r.eta_s);
    var parts = [];
    if (pct !== null) parts.push(pct < CAUGHT_UP_PCT ? "Holds " + pct + "% of the primary's data" : "Holds " + pct + "%");
    if (lag !== null) {
      var behind = "Behind " + VX.duration(lag);
      parts.push(r.last_health_ok === false ? behind + " (stale)" : lag > TOO_FAR_LAG_S ? behind + " — TOO FAR" : behind);
    } else {
      parts.push(pct === null ? "never replicated" : "no completed pass yet");
    }
    if (pending !== null && pending > 0 && speed !== null) {
      parts.push("To go " + VX.stored(pending) + " at " + VX.rate(speed) + (eta !== null ? " (~" + VX.duration(eta) +
        " left)" : ""));
    } else if (speed !== null && pct !== null && pct >= CAUGHT_UP_PCT) {
      parts.push(VX.rate(speed) + ", caught up");
    }
    var lines = [parts.join(" · ")];
    if (r.pass_failing === true) {
      lines.push("Last data pass FAILED: " + VX.str(r.last_pass_detail).slice(0, DETAIL_CHARS));
    } else if (VX.str(r.last_pass_result) === "accepted") {
      lines.push("Deletions accepted; a pass is running");
    }
    if (lag !== null && pct !== null && r.last_health_ok === true && lag <= READY_LAG_S && pct >= CAUGHT_UP_PCT) {
      lines.push("Ready to promote");
    }
    return { lines: lines, pct: pct };
  };

  function kb(v) { return VX.stored(VX.num(v) * 1024); }

  VX.hubFacts = function (s) {
    s = VX.asDict(s);
    var lines = [];
    var total = VX.optNum(s.disk_total_kb);
    if (total !== null && total > 0) {
      var free = VX.optNum(s.disk_free_kb) || 0;
      var pct = VX.optNum(s.disk_used_pct);
      if (pct === null) pct = Math.trunc(((total - free) / total) * 100);
      lines.push("Disk: " + kb(total - free) + " of " + kb(total) + (pct >= FULL_PCT ? " (" + pct + "% FULL)" : " (" + pct +
        "%)") + " · " + kb(free) + " free" + (VX.num(s.data_kb) > 0 ? " · " + kb(s.data_kb) + " tenant data" : ""));
    } else {
      lines.push("Disk: unknown (not polled yet)");
    }
    if (!VX.isEmpty(s.retiring) && typeof s.retiring === "object") {
      lines.push("Being retired · " + VX.str(VX.asDict(s.retiring).step));
      return lines;
    }
    if (!VX.str(s.last_health_at)) lines.push("Last check: never");
    else if (s.last_health_ok === true) lines.push("Last check passed " + VX.ago(s.last_health_at));
    else lines.push("Last check FAILED " + VX.ago(s.last_health_at) + ": " + VX.str(s.last_health_detail));
    if (s.identity_ok === false) lines.push("Identity MISMATCH — cannot take over");
    if (isPrimary(s)) {
      lines.push(s.serving_nobody === true ? "Appliances: " + VX.str(s.wg_peers) + " enrolled, NONE active — serving nobody" :
        "Appliances: " + VX.str(s.wg_peers) + " enrolled, " + VX.str(s.wg_peers_recent) + " active");
    } else {
      lines = lines.concat(VX.replFacts(s).lines);
    }
    return lines;
  };

  // The accepted lag typed in the promotion dialog: the whole number its text begins with, else
  // the pre-filled value.
  VX.promoteLag = function (text, fallback) {
    var m = /^\s*(\d+)/.exec(VX.str(text));
    return m ? Number(m[1]) : fallback;
  };

  // Row actions: each loads the tab again whatever the outcome.

  function act(method, params, timeout, done) {
    return VX.run(method, params, { timeout: timeout || T.act, done: done }).then(load);
  }

  function move(s) {
    var name = VX.str(s.name);
    return VX.prompt("Move " + name + "?", "The new address. Its host key is read and shown for you to confirm before " +
      "anything changes.", { initial: VX.str(s.address), placeholder: "hub-b.example.net", verb: "Read its host key" })
      .then(function (address) {
        if (!address) return;
        return VX.run("admin.hubs.scan", { address: address }, { timeout: T.scan }).then(function (r) {
          if (r === undefined) return;
          var fingerprint = VX.str(VX.asDict(r).fingerprint);
          return VX.confirm("Trust " + address + "?", "Host key " + fingerprint + "\n\nCompare with " +
            VX.FINGERPRINT_COMMAND + " on the machine. Confirming re-pins " + name + " to this key and address.",
          { verb: "Move" }).then(function (yes) {
            if (!yes) return;
            return VX.run("admin.hubs.address", { site_id: s.id, address: address, fingerprint: fingerprint },
              { timeout: T.address, done: name + " moved to " + address });
          });
        }).then(load);
      });
  }

  function promote(s) {
    var name = VX.str(s.name);
    var prefilled = (VX.optNum(s.lag_s) || 0) + 60;
    return VX.dialog({
      heading: "Promote " + name + "?",
      body: "It becomes the serving hub; the current primary is demoted after the lag and identity checks pass. " +
        "Appliances follow within a minute.\n\nWrites newer than the accepted lag are lost: raise it only when the " +
        "primary is gone.",
      fields: [{ key: "lag", label: "Accept a lag of (s)", type: "number", min: 0, initial: prefilled }],
      buttons: [{ label: "Promote", value: true, primary: true }],
    }).then(function (r) {
      if (!r) return;
      var lag = VX.promoteLag(r.fields.lag, prefilled);
      return VX.run("admin.hubs.promote", { site_id: s.id, accept_lag_s: lag }, { timeout: T.promote,
        done: "Promoting " + name + "…" }).then(function (a) {
        if (a === undefined) return;
        hb.promote = { state: "running", site: name };
        return load();
      });
    });
  }

  function buildRuns(s) {
    var status = VX.asDict(hb.builds[VX.str(s.id)]);
    if (VX.str(status.state)) return status.state === "running";
    return VX.str(s.onboard_state) === "running";
  }

  function hubActions(s) {
    var name = VX.str(s.name);
    var primary = hb.primaryName;
    var busy = VX.busy();
    var standby = !isPrimary(s);
    var enabled = s.enabled !== false;
    var never = VX.str(s.onboard_state) === "";
    var verb = never ? "Build" : "Rebuild";
    var first = [
      VX.btn("Check", function () { act("admin.hubs.poll", { site_id: s.id }, T.act, "checked"); },
        { size: "sm", disabled: busy, title: "Read-only: health, role, lag, identity" }),
      VX.btn("Move", function () { move(s); },
        { size: "sm", disabled: busy, title: "Point this row at a new address; you confirm the host key found there" }),
      standby ? VX.btn(enabled ? "Disable" : "Enable", function () {
        act("admin.hubs.enable", { site_id: s.id, enabled: !enabled }, T.enable, name + (enabled ? " disabled" : " enabled"));
      }, { size: "sm", disabled: busy, title: enabled ? "Out of the endpoint list and the failover candidates; the " +
        "machine is untouched" : "Back into the endpoint list and the failover candidates" }) : null,
      VX.str(s.role) === "secondary" && primary ? VX.btn("Resync", function () {
        VX.confirm("Resync " + name + " from " + primary + "?", "It is re-paired to the serving hub and pulls what it " +
          "is missing. Nothing on " + primary + " changes.", { verb: "Resync" }).then(function (yes) {
          if (yes) return act("admin.hubs.demote", { site_id: s.id }, T.demote, name + " is replicating from " + primary);
        });
      }, { size: "sm", disabled: busy, title: "Re-pair to the serving hub and pull what it is missing; the first step " +
        "of a failback" }) : null,
      standby && primary && !buildRuns(s) ? VX.btn(verb, function () {
        VX.confirm(verb + " " + name + "?", primary + " builds it as a standby: preflight first, then install, pair, " +
          "seed and verify. Nothing on the machine changes until every preflight check passes; progress shows on this row.",
        { verb: verb, destructive: !never }).then(function (yes) {
          if (yes) return act("admin.hubs.build.set", { site_id: s.id }, T.act, "build started");
        });
      }, { size: "sm", kind: never ? null : "primary", disabled: busy, title: never ? null : primary + " removes any " +
        "previous Velx installation there, then installs and pairs it as a standby" }) : null,
      standby && primary && VX.str(s.onboard_state) === "ok" ? VX.btn("Drop access", function () {
        act("admin.hubs.onboard_revoke", { site_id: s.id }, T.revoke, primary + "'s access to " + name + " removed");
      }, { size: "sm", disabled: busy, title: "Remove " + primary + "'s shell access to this hub; replication pulls and " +
        "is unaffected" }) : null,
    ];
    var mayRetire = standby || hb.hubs.length === 1;
    var second = [
      s.pass_failing === true && VX.str(s.last_pass_detail).indexOf("delete guard") >= 0 ? VX.btn("Accept deletions",
        function () {
          VX.confirm("Accept deletions on " + name + "?", "Its next data pass mirrors the primary even where that " +
            "removes data this replica holds. Only if the primary really shrank.", { verb: "Accept", destructive: true })
            .then(function (yes) {
              if (yes) return act("admin.hubs.accept_deletions", { site_id: s.id }, T.act, "deletions accepted; a pass is running");
            });
        }, { size: "sm", disabled: busy, title: "One data pass with the delete guard off -- only if the primary really shrank" }) :
        null,
      standby ? VX.btn("Promote", function () { promote(s); }, { size: "sm", disabled: busy, title: "Fence the serving " +
        "hub, final catch-up, role swap; appliances follow within minutes. The lag accepted is the most data this can " +
        "cost." }) : null,
      mayRetire ? VX.btn("Retire", function () {
        var ask = standby ? Promise.resolve(true) : VX.confirm("Retire the last hub " + name + "?", "Nothing serves " +
          "afterwards. The machine is wiped: every vault copy and the WireGuard identity on it are destroyed.",
        { verb: "Retire and wipe", destructive: true });
        ask.then(function (yes) {
          if (yes) return act("admin.hubs.retire", { site_id: s.id, force: 1, wipe: 1 }, T.retire, "retired");
        });
      }, { size: "sm", kind: "danger", disabled: busy, title: "Decommission: its replication key is revoked on the " +
        "primary, its copy of every vault and its WireGuard identity are destroyed, its host key unpinned here. A " +
        "machine already gone does not block this." }) : null,
    ];
    return [h("div.row", first), second.some(Boolean) ? h("div.row", second) : null];
  }

  function factLine(line, words) {
    return h("p.set-line.small" + (danger(line, words) ? ".error" : ""), line);
  }

  function heldBar(pct) {
    return h("div.hub-bar", VX.bar(pct / 100, pct >= CAUGHT_UP_PCT ? "ok" : null));
  }

  function buildLine(s) {
    if (buildRuns(s)) {
      var b = VX.asDict(hb.builds[VX.str(s.id)]);
      return h("p.set-line.small.accent-text", VX.str(b.state) ? "building " + VX.num(b.step) + "/" + VX.num(b.total) +
        " · " + VX.str(b.phase) : "building…");
    }
    var state = VX.str(s.onboard_state);
    if (state === "failed") return h("p.set-line.small.error", "build failed · " + VX.str(s.onboard_detail));
    if (state === "") return h("p.set-line.small.muted", "not built yet — press Build");
    return null;
  }

  VX.hubRow = function (s) {
    var role = VX.str(s.role);
    var pct = isPrimary(s) ? null : VX.replFacts(s).pct;
    return h("div.hub-row",
      h("div.row", h("b", VX.str(s.name)), VX.pill(role || "—", isPrimary(s) ? "ok" : "plain")),
      h("p.set-line.small.mono", [VX.str(s.address), VX.str(s.state),
        VX.optNum(s.sold_pct) !== null ? VX.optNum(s.sold_pct) + "% sold" : ""].filter(Boolean).join(" · ")),
      VX.hubFacts(s).map(function (l) { return factLine(l, ["FAIL", "MISMATCH", "NONE", "TOO FAR"]); }),
      pct !== null ? heldBar(pct) : null,
      isPrimary(s) ? null : buildLine(s),
      hubActions(s));
  };

  function promoteCard() {
    var p = VX.asDict(hb.promote);
    var site = VX.str(p.site);
    if (p.state === "running") {
      return VX.card(h("div.row", VX.spinner(), h("b", "Promoting " + site + "…")),
        VX.note("Fence, final pull and role swap take a few minutes; this page follows it."));
    }
    var finished = VX.parseDate(p.finished);
    if (!finished || Date.now() - finished.getTime() >= PROMOTION_SHOWN_MS) return null;
    if (p.state === "ok") {
      return VX.card(h("p.set-line.ok-text", site + " is now primary."), VX.note("Appliances follow on their own."));
    }
    if (p.state === "failed") {
      return VX.card(h("p.set-line.error", "Promoting " + site + " failed."),
        h("pre.small.mono.selectable", VX.str(p.detail)));
    }
    return null;
  }

  function replicationCard() {
    var cells = listOf(hb.replication, "hubs").filter(function (c) { return !isPrimary(c); });
    return VX.card(h("h2", "Replication"),
      cells.length ? cells.map(function (c) {
        var facts = VX.replFacts(c);
        return h("div.hub-row", h("b", VX.str(c.name)),
          facts.lines.map(function (l) { return factLine(l, ["FAIL", "TOO FAR"]); }),
          facts.pct !== null ? heldBar(facts.pct) : null);
      }) : VX.note("No standby. Add a hub: it replicates everything and serves nothing until a failover promotes it."));
  }

  function openWizard(which) {
    hb.wizard = which;
    if (which === "first") hb.first = newFirst();
    else hb.add = newAdd();
    redraw();
  }

  function hubsTab() {
    var head = hb.wizard ? null : hb.needsBootstrap ?
      VX.btn("Set up the first hub", function () { openWizard("first"); }, { kind: "primary", size: "sm" }) :
      VX.btn("+ Add a hub", function () { openWizard("add"); }, { size: "sm" });
    var sites = hb.hubs;
    return [
      hb.error ? h("p.alert", { role: "alert" }, hb.error) : null,
      promoteCard(),
      VX.card(h("div.row", h("h2", "Hubs"), h("span.grow"), head),
        sites.length ? null : h("p.set-line", hb.needsBootstrap ? "No hubs registered. Nothing is serving: set up the " +
          "first hub on a bare Debian or Ubuntu machine." : "No hubs registered."),
        sites.length && hb.needsBootstrap ? h("p.set-line.error", "Nothing is serving. Promote a replica if one still " +
          "stands; otherwise set up the first hub (retire the stale sites first, or the new hub arrives as a secondary " +
          "of nothing).") : null,
        sites.map(VX.hubRow)),
      hb.wizard === "first" ? firstWizard(hb.first) : hb.wizard === "add" ? addWizard(hb.add) : null,
      sites.length ? replicationCard() : null,
    ];
  }

  VX.op.hubs = { enter: load, render: hubsTab };

  // The wizards' furniture.

  function stepsRow(names, current, notice) {
    return [h("div.row", names.map(function (n, i) {
      return VX.pill((i + 1) + " " + n, i + 1 === current ? "accent" : "plain");
    })), notice ? h("p.set-line.error", { role: "alert" }, notice) : null];
  }

  function label(text) { return h("b.wiz-label", text); }

  // The address as commands show it: "<server-ip>" until a usable one is typed.
  function shownAddress(address) {
    var a = VX.str(address).trim();
    return a && VX.isHostAddress(a) ? a : SERVER_IP;
  }

  VX.dnsAndUDP = function (address) {
    var a = shownAddress(address);
    return [
      label("DNS"), VX.code(a + "    A    <the machine's public IP>"),
      label("Inbound UDP on 51820 — on " + a + ":"), VX.code(VX.UDP_LISTEN_PROBE),
      label("On your own machine:"), VX.code(VX.udpSendProbe(a)),
      VX.note("Yours must print (b'PONG', ...). One fixed name per machine; a failover changes no DNS. Some providers " +
        "let packets in and drop the replies, giving a hub that passes every health check and serves nobody; the probe " +
        "uses the tunnel port, so the only hole it needs is the one the tunnel needs anyway."),
    ];
  };

  VX.buildProgress = function (b) {
    b = VX.asDict(b);
    var total = Math.max(1, VX.num(b.total));
    var seed = VX.asDict(b.seed);
    return [
      VX.bar(VX.num(b.step) / total),
      h("p.set-line.small.mono", VX.num(b.step) + "/" + total + " " + VX.str(b.phase)),
      seed.running === true ? [VX.bar(VX.num(seed.pct) / 100), h("p.set-line.small", VX.str(seed.text))] : null,
      VX.str(b.log) ? VX.code(VX.str(b.log), { height: 180 }) : null,
    ];
  };

  function closeWizard() {
    if (hb.first) hb.first.polling = false;
    if (hb.add) hb.add.polling = false;
    hb.wizard = "";
    redraw();
    return load();
  }

  function wizardCard(title, aside, body) {
    return VX.card(h("div.row", h("h2", title), aside, h("span.grow"), VX.btn("Close", closeWizard, { size: "sm" })), body);
  }

  function nav(back, next, o) {
    o = o || {};
    return h("div.row",
      back ? VX.btn("← Back", back) : null, h("span.grow"),
      next ? VX.btn(o.label || "Next →", next, { kind: "primary", disabled: o.disabled }) : null);
  }

  // The first hub, built by the control plane over SSH.

  function newFirst() {
    return { step: 1, address: "", name: "", rebuild: false, info: null, build: null, polling: false, notice: "",
      read: false };
  }
  VX.newFirst = newFirst;

  function building(b) { return VX.str(VX.asDict(b).state) === "running"; }

  function loadInfo(w, advance) {
    w.notice = "";
    var address = VX.str(w.address).trim();
    if (address && !VX.isHostAddress(address)) {
      w.notice = NOT_AN_ADDRESS;
      redraw();
      return Promise.resolve();
    }
    var params = {};
    if (address) params.address = address;
    if (w.rebuild) params.rebuild = true;
    return VX.run("admin.hubs.bootstrap", params, { timeout: T.bootstrap }).then(function (r) {
      if (r === undefined) return;
      w.info = VX.asDict(r);
      w.build = VX.isEmpty(w.info.build) ? null : VX.asDict(w.info.build);
      if (!address) return;
      var state = VX.str(VX.asDict(w.build).state);
      if (w.info.needs_bootstrap === false && state !== "ok") {
        w.notice = "A hub is already serving. Close this and use Add a hub: it builds a standby from the serving hub.";
        return;
      }
      if (w.info.resolves === false) {
        w.notice = address + " does not resolve yet. Add its DNS record (step 3) before building; the key step works now.";
      }
      if (advance) w.step = state === "running" || state === "ok" ? 4 : 2;
      if (state === "running") pollFirst(w);
    }).then(redraw);
  }

  // Reads a wizard's build every 5 s while it polls and the build runs; then finished().
  function pollBuild(w, read, finished) {
    if (w.polling) return;
    w.polling = true;
    var round = function () {
      return VX.sleep(POLL_MS).then(function () {
        if (!w.polling) return null;
        return read().then(function (r) {
          if (r !== undefined) w.build = VX.asDict(r);
          backgroundRedraw();
          if (!w.polling) return null;
          if (building(w.build)) return round();
          w.polling = false;
          return finished();
        });
      });
    };
    round();
  }

  function pollFirst(w) {
    var address = VX.str(w.address).trim();
    pollBuild(w, function () {
      return VX.get("admin.hubs.bootstrap.get", { address: address }, T.bootstrapGet);
    }, function () {
      if (VX.str(w.build.state) !== "ok") return;
      w.step = 5;
      VX.toast(address + " is built and registered");
      redraw();
    });
  }

  function startFirstBuild(w) {
    var address = VX.str(w.address).trim();
    var params = { address: address };
    if (w.rebuild) params.rebuild = true;
    if (VX.str(w.name).trim()) params.name = VX.str(w.name).trim();
    return VX.run("admin.hubs.bootstrap.set", params, { timeout: T.bootstrapSet }).then(function (r) {
      if (r === undefined) return;
      VX.toast("Building " + address + " (host key " + VX.str(VX.asDict(r).fingerprint) + ")");
      w.build = { state: "running", step: 0, total: VX.num(VX.asDict(w.build).total) || DEFAULT_FIRST_TOTAL,
        phase: "starting" };
      pollFirst(w);
      redraw();
    });
  }

  function forget(w, address) {
    return VX.confirm("Forget " + address + "?", "Its provisioning key is deleted here; the next attempt needs a new " +
      "one pasted.", { verb: "Forget", destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("admin.hubs.bootstrap.delete", { address: address }, { timeout: T.bootstrapDelete, done: "forgotten" })
        .then(function () { return loadInfo(w, false); });
    });
  }

  function buildWords(b) {
    var state = VX.str(b.state);
    if (state === "running") return "building " + VX.num(b.step) + "/" + VX.num(b.total) + " " + VX.str(b.phase);
    return state === "ok" ? "built" : state;
  }

  function firstStep1(w) {
    var builds = listOf(w.info, "builds");
    var next = function () {
      var address = VX.str(w.address).trim();
      if (!address) {
        w.notice = "Enter the machine's address first.";
        redraw();
        return;
      }
      loadInfo(w, true);
    };
    return [
      VX.note("This hub will be empty; it restores nothing. If any replica still stands, promote it instead."),
      VX.input({ value: w.address, placeholder: "address: a DNS name or IP, e.g. hub-a.example.net", fk: "fw-address",
        oninput: function (v) { w.address = v; }, onenter: next }),
      VX.input({ value: w.name, placeholder: "name (optional: the address's first label)", fk: "fw-name",
        oninput: function (v) { w.name = v; } }),
      h("label.check-line", h("input", { type: "checkbox", checked: w.rebuild, dataset: { fk: "fw-rebuild" },
        onchange: function (ev) { w.rebuild = ev.target.checked; } }),
      h("span", "This machine was a hub before: remove that installation and rebuild it. Its data is gone, the new hub " +
        "gets a new identity, and appliances must re-enrol.")),
      VX.note("Every command on the next steps is written for the address entered here."),
      builds.length ? [label("Builds"), builds.map(function (b) {
        var address = VX.str(b.address);
        return h("div.list-row", h("span.mono", address),
          h("span.small" + (b.state === "failed" ? ".error" : ".muted"), buildWords(b)),
          VX.btn("Use", function () {
            w.address = address;
            loadInfo(w, true);
          }, { size: "sm", disabled: VX.busy() }),
          building(b) ? null : VX.btn("Forget", function () { forget(w, address); },
            { kind: "danger", size: "sm", disabled: VX.busy() }));
      }), VX.note("A failed build keeps its key on purpose: press build again and nothing needs re-pasting. Forget " +
        "abandons a machine and deletes its provisioning key here. A machine listed not started has a key and no build, " +
        "usually a mistyped address; forget is the whole of the cleanup.")] : null,
      nav(null, next, { disabled: VX.busy() }),
    ];
  }

  function firstStep2(w) {
    var address = shownAddress(w.address);
    var prep = VX.str(VX.asDict(w.info).prep_command);
    var go = function (n) { return function () { w.step = n; redraw(); }; };
    return [
      prep ? [label("On " + address + ", as vorlane (Debian or Ubuntu):"), VX.code(prep),
        VX.note("Passwordless sudo for vorlane (keep the account's password: how you log in is unchanged), one " +
          "provisioning key that is only for " + address + " (its comment ends velx-provision-" + address + "; check that " +
          "when you paste it), used for no other host, revoked on the machine and deleted here when the build finishes, " +
          "and ssh keys-only (root and password login off), which a hub requires. Change the address and this key " +
          "changes too: paste the one shown now and delete the old entry from ~/.ssh/authorized_keys. The management " +
          "key, the one locked by command= to one script and never a shell, is installed by the build.")] :
        [VX.note(address + " is built; its provisioning key is revoked there and deleted here."),
          h("div.row", VX.btn("Mint a key to rebuild " + address, function () {
            w.rebuild = true;
            loadInfo(w, false);
          }, { disabled: VX.busy() })),
          VX.note("A rebuild is a full reinstall: the previous installation is removed, including /srv, and the hub " +
            "comes back empty with a new identity, so appliances must re-enrol. If the machine is serving customers, " +
            "promote a replica instead.")],
      nav(go(1), go(3)),
    ];
  }

  function firstStep4(w) {
    var address = VX.str(w.address).trim();
    var b = VX.asDict(w.build);
    var go = function (n) { return function () { w.step = n; redraw(); }; };
    if (building(b)) {
      return [h("b", "Building " + address + "…"), VX.buildProgress(b),
        VX.note("Closing this does not stop it; the Hubs list shows the result."), nav(go(3), null)];
    }
    var hub = VX.asDict(b.hub);
    var failed = b.state === "failed";
    return [
      failed ? [h("p.set-line.error", "The last build failed. The provisioning key is still in place: fix the cause and " +
        "build again."), VX.str(b.log) ? VX.code(VX.str(b.log), { height: 180 }) : null] : null,
      b.state === "ok" ? [VX.note(address + " built successfully" + (VX.str(hub.name) ? " and registered as the primary, " +
        VX.str(hub.name) + "." : ".")), nav(null, go(5))] : [
        label("Check the fingerprint on the machine:"), VX.code(VX.FINGERPRINT_COMMAND),
        VX.note("The control plane reads and pins the machine's SSH host key now, preflights, removes any previous Velx " +
          "installation (everything under /srv, hub scripts, tunnel, containers), then installs Docker, WireGuard, the " +
          "object store, the firewall, the hub scripts and the management key, declares it primary and verifies " +
          "through the same path the dashboard uses."),
        nav(go(3), function () { startFirstBuild(w); }, { label: "Build " + address + (failed ? " again" : ""),
          disabled: VX.busy() })],
    ];
  }

  function firstStep5(w) {
    var address = VX.str(w.address).trim();
    var hub = VX.asDict(VX.asDict(w.build).hub);
    return [
      VX.str(hub.name) ? [label("Registered"), VX.note(address + " is registered as " + VX.str(hub.name) + ", the " +
        VX.str(hub.role) + ": the build declared it so on the machine and this control plane adopted it when the build " +
        "finished. Nothing to type. Every hub after it is built from it with Add a hub.")] :
        [label("Registered when the build finishes"), VX.note("A first hub registers itself as the primary the moment " +
          "its build completes. If a primary is already registered, this machine is NOT added: a bootstrap builds a " +
          "first hub; additional hubs are built from the primary with Add a hub.")],
      h("div.row", VX.btn("← Back", function () { w.step = 4; redraw(); }), h("span.grow"),
        VX.btn("Hubs", closeWizard, { kind: "primary" })),
    ];
  }

  function firstWizard(w) {
    if (!w.read) {
      w.read = true;
      loadInfo(w, false);
    }
    var go = function (n) { return function () { w.step = n; redraw(); }; };
    var body = w.step === 1 ? firstStep1(w) : w.step === 2 ? firstStep2(w) :
      w.step === 3 ? [VX.dnsAndUDP(w.address), nav(go(2), go(4))] : w.step === 4 ? firstStep4(w) : firstStep5(w);
    return wizardCard("Set up the first hub", null,
      [stepsRow(["Machine", "Key", "DNS and UDP", "Build", "Registered"], w.step, w.notice), body]);
  }

  // A later hub, built by the serving primary as a standby.

  function newAdd() {
    return { step: 1, key: null, keyError: "", name: "", address: "", siteID: 0, fingerprint: "", build: null,
      polling: false, notice: "", read: false };
  }
  VX.newAdd = newAdd;

  function loadKey(w) {
    w.keyError = "";
    return VX.rpc("admin.hubs.onboard_key", {}, T.key).then(function (r) {
      w.key = VX.asDict(r);
    }, function (e) {
      w.keyError = "No onboarding key could be read from " + primaryWord() + ": " + VX.errText(e) + ". It needs " +
        "/root/velx-hub-onboard.sh, which the installer places.";
    }).then(backgroundRedraw);
  }

  function pollAdd(w) {
    var name = VX.str(w.name).trim();
    pollBuild(w, function () {
      return VX.get("admin.hubs.build", { site_id: w.siteID }, T.build);
    }, function () {
      if (VX.str(w.build.state) === "ok") VX.toast(name + " is built");
      else VX.toast("the build of " + name + " failed", { error: true });
      return load();
    });
  }

  function startAddBuild(w) {
    var name = VX.str(w.name).trim();
    return VX.rpc("admin.hubs.build.set", { site_id: w.siteID }, T.buildSet).then(function () {
      w.notice = "";
      w.build = { state: "running", step: 0, total: ADD_TOTAL, phase: "starting" };
      VX.toast(name + " registered; the build is running");
      load();
      pollAdd(w);
    }, function (e) {
      w.notice = VX.errText(e);
      w.build = Object.assign({}, VX.asDict(w.build), { state: "failed" });
    }).then(redraw);
  }

  function register(w) {
    var name = VX.str(w.name).trim();
    var address = VX.str(w.address).trim();
    if (!name || !address) {
      w.notice = "A name and an address are needed.";
      return Promise.resolve(redraw());
    }
    if (!VX.isHostAddress(address)) {
      w.notice = NOT_AN_ADDRESS;
      return Promise.resolve(redraw());
    }
    w.notice = "";
    return VX.run("admin.hubs.scan", { address: address }, { timeout: T.scan }).then(function (r) {
      if (r === undefined) return;
      var fingerprint = VX.str(VX.asDict(r).fingerprint);
      return VX.confirm("Trust " + address + "?", "Host key " + fingerprint + "\n\nCompare with " +
        VX.FINGERPRINT_COMMAND + " on the machine.", { verb: "Register" }).then(function (yes) {
        if (!yes) return;
        return VX.run("admin.hubs.add", { name: name, address: address, fingerprint: fingerprint }, { timeout: T.add })
          .then(function (a) {
            if (a === undefined) return;
            w.siteID = VX.num(VX.asDict(a).id);
            w.fingerprint = fingerprint;
            load();
            return startAddBuild(w);
          });
      });
    }).then(redraw);
  }

  function addStep1(w) {
    var key = VX.asDict(w.key);
    var primary = primaryWord();
    if (w.keyError) {
      return [h("p.set-line.error", w.keyError), h("div.row", VX.btn("Try again", function () { loadKey(w); }))];
    }
    if (!VX.str(key.prep_command)) return h("p.set-line.muted", "Reading the onboarding key from " + primary + "…");
    return [
      label("On the new machine, as vorlane (Debian or Ubuntu):"), VX.code(VX.str(key.prep_command)),
      VX.str(key.api_key_line) ? null : h("p.set-line.error", "This control plane's public key could not be read, so the " +
        "block is missing it: the hub can be pinned but not managed."),
      VX.note(primary + " builds the hub, not this app and not your laptop. The block gives vorlane passwordless sudo " +
        "(its login password stays), authorises the primary's onboarding key (does the install) and the control " +
        "plane's management key (locked by command= to one script), and makes ssh keys-only (root and password login " +
        "off), which a hub requires. The new hub joins as a passive standby that replicates everything and serves " +
        "nothing until a failover promotes it. After a failover this step shows the new primary's key."),
      nav(null, function () { w.step = 2; redraw(); }),
    ];
  }

  function addStep3(w) {
    var name = VX.str(w.name).trim();
    var b = VX.asDict(w.build);
    var back = function () { w.step = 2; redraw(); };
    if (!w.siteID) {
      return [
        label("Name the machine"),
        h("div.row", VX.input({ value: w.name, placeholder: "name, e.g. hub-b", width: 180, fk: "aw-name",
          oninput: function (v) { w.name = v; } }),
        VX.input({ value: w.address, placeholder: "address, e.g. hub-b.example.net", fk: "aw-address", style: "flex: 1",
          oninput: function (v) { w.address = v; } })),
        VX.note("Register reads and pins the machine's SSH host key (compare it with " + VX.FINGERPRINT_COMMAND + " on the " +
          "machine), registers the site and starts the build. The build preflights first and changes nothing until " +
          "every check passes; progress shows here and on the Hubs card, and the site stays out of the appliance " +
          "endpoint list until it succeeds."),
        nav(back, function () { register(w); }, { label: "Register and build", disabled: VX.busy() }),
      ];
    }
    if (building(b)) {
      return [h("b", "Building " + name + " (" + VX.str(w.address).trim() + ")…"),
        h("p.set-line.small.mono", "host key " + w.fingerprint), VX.buildProgress(b),
        VX.note(primaryWord() + " is doing the work; closing this does not stop it. The Hubs list shows progress on " +
          "the hub's row.")];
    }
    if (b.state === "ok") {
      return [VX.note(name + " is built. It replicates as a standby of " + primaryWord() + " and is now in the appliance " +
        "endpoint list."), h("div.row", h("span.grow"), VX.btn("Hubs", closeWizard, { kind: "primary" }))];
    }
    var failed = b.state === "failed";
    return [
      h("p.set-line" + (failed ? ".error" : ""), failed ? "The build failed." : "Registered, waiting to be built."),
      VX.str(b.phase) ? h("p.set-line.small.mono", VX.str(b.phase)) : null,
      VX.str(b.log) ? VX.code(VX.str(b.log), { height: 180 }) : null,
      h("div.row", h("span.grow"), VX.btn((failed ? "Build " + name + " again" : "Build " + name),
        function () { startAddBuild(w); }, { kind: "primary", disabled: VX.busy() })),
    ];
  }

  function addWizard(w) {
    if (!w.read) {
      w.read = true;
      loadKey(w);
    }
    var go = function (n) { return function () { w.step = n; redraw(); }; };
    var body = w.step === 1 ? addStep1(w) : w.step === 2 ?
      [VX.dnsAndUDP(w.address), nav(go(1), go(3))] :
      addStep3(w);
    return wizardCard("Add a hub", hb.primaryName ? h("span.small.muted", "a standby of " + hb.primaryName) : null,
      [stepsRow(["Key", "DNS and UDP", "Build"], w.step, w.notice), body]);
  }

  // Adds to VX: buildProgress, dnsAndUDP, FINGERPRINT_COMMAND, hb, hubFacts, hubRow, hubsLoad, isHostAddress,
  //   newAdd, newFirst, op, promoteLag, replFacts, UDP_LISTEN_PROBE, udpSendProbe.
})(window.VX = window.VX || {});
