// The Account & engine board: the plan and its use, the engine on this PC by its state (figures,
// appliances, room, folder and its move, updates of the app and of the appliance images, error
// reports, stop, start, set-up), this PC's checks, the account's API tokens and enrolment codes,
// and signing out, recovering and closing the account.
// Takes from VX: asDict, asList, bar, btn, busy, capacityBytes, card, checkList, checkUpdate, code, confirm,
//   dialog, errText, gb, get, h, installUpdate, kv, note, num, onSignInChange, overageMessage, planName,
//   plural, prompt, refresh, render, reportContext, run, saveReport, setUpEngine, shortDate, showSecret, st,
//   startEngine, stat, stopEngineSafely, str, toast, toggle, updateAvailable, updateStatus, usedBytes.
(function (VX) {
  "use strict";

  var h = VX.h;
  var st = VX.st;

  var TOKEN_DAYS = 90;
  var T = { tokens: 60, appliances: 60, hw: 30, checks: 60, images: 180, diagnostics: 10, send: 60, move: 14400,
    update: 4800, token: 60, revoke: 60, enrol: 60, signout: 120, close: 120, reclaim: 120 };
  // The reserve this PC keeps when the agent does not say.
  var RESERVE_CPUS = 2;
  var RESERVE_GB = 8;
  var GB = 1e9;

  VX.ac = { tokens: [], appliances: [], hw: null, checks: null, images: null, auto: null,
    sending: false, moving: false, updatingAppliances: false };
  var ac = VX.ac;
  VX.onSignInChange(function () { ac.tokens = []; });

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }

  // Lower-case letters and digits of any script, nothing else.
  VX.norm = function (text) {
    return VX.str(text).toLowerCase().replace(/[^\p{L}\p{Nd}]/gu, "");
  };

  // Whether a token is this PC's: its sign-in's own token, or a command-line token named after
  // this PC's host name (up to its first dot).
  VX.isThisPCToken = function (t, tokenID, hostName) {
    t = VX.asDict(t);
    var own = VX.str(tokenID);
    if (own !== "" && VX.str(t.id) === own) return true;
    var label = VX.str(t.label);
    if (label.indexOf("cli:") !== 0) return false;
    var host = VX.norm(VX.str(hostName).split(".")[0]);
    return host !== "" && VX.norm(label.slice(4)) === host;
  };

  VX.tokenName = function (t, tokenID, hostName) {
    var label = VX.str(VX.asDict(t).label);
    if (!VX.isThisPCToken(t, tokenID, hostName)) return label;
    return label.indexOf("desktop:") === 0 ? "This PC (app)" : "This PC (velx command)";
  };

  // Decimal gigabytes: whole from 10 GB up and for nothing at all, one decimal below.
  VX.diskGB = function (bytes) {
    var g = VX.num(bytes) / GB;
    if (g === 0) return "0 GB";
    return (g >= 10 ? String(Math.round(g)) : g.toFixed(1)) + " GB";
  };

  function figure(v, otherwise) {
    if (typeof v === "number" && isFinite(v)) return String(v);
    var text = VX.str(v);
    return text === "" && otherwise !== undefined ? String(otherwise) : text;
  }

  VX.roomText = function (hw) {
    hw = VX.asDict(hw);
    var host = VX.asDict(hw.host);
    var text = "The engine: " + figure(hw.engine_cpus) + " cores, " + figure(hw.engine_mem_gib) + " GB" +
      (hw.engine_size_by_hand === true ? " (set by hand)" : "") +
      "; this PC: " + figure(host.cpus) + " cores, " + figure(host.mem_gib) + " GB, " +
      figure(hw.os_reserve_cpus, RESERVE_CPUS) + " cores and " + figure(hw.os_reserve_mem_gib, RESERVE_GB) +
      " GB kept for Windows; " + figure(hw.running, 0) + " running.";
    if (hw.vm_resizes_at_restart !== true) return text;
    var now = VX.asDict(hw.vm);
    return text + " The engine (" + figure(now.cpus) + " cores, " + figure(now.mem_gib) + " GB now) is set to " +
      figure(hw.want_vm_cpus) + " cores and " + figure(hw.want_vm_mem_gib) + " GB at its next start.";
  };

  // Loading: the six reads at once, each drawn as it comes; a failed read keeps its part.

  function take(method, params, timeout, fn) {
    return VX.get(method, params, timeout).then(function (r) {
      if (r === undefined) return;
      fn(r);
      backgroundRedraw();
    });
  }

  function load() {
    return Promise.all([
      take("auth.tokens.list", {}, T.tokens, function (r) {
        var list = Array.isArray(r) ? r : VX.asDict(r).tokens;
        ac.tokens = VX.asList(list).map(VX.asDict).filter(function (t) {
          var state = VX.str(t.state);
          return state === "" || state === "active";
        });
      }),
      take("appliance.list", {}, T.appliances, function (r) { ac.appliances = VX.asList(r).map(VX.asDict); }),
      take("hw.status", {}, T.hw, function (r) { ac.hw = VX.asDict(r); }),
      take("preflight.run", {}, T.checks, function (r) {
        ac.checks = Array.isArray(r) ? r : VX.asList(VX.asDict(r).checks);
      }),
      take("appliance.image.check", {}, T.images, function (r) {
        r = VX.asDict(r);
        ac.images = { behind: VX.num(r.behind), error: VX.str(r.error) };
      }),
      take("diagnostics.settings", {}, T.diagnostics, function (r) {
        var auto = VX.asDict(r).auto;
        ac.auto = typeof auto === "boolean" ? auto : true;
      }),
    ]);
  }
  VX.loadAccount = load;

  // The engine folder.

  function moveFolder() {
    var disk = VX.asDict(VX.asDict(ac.hw).disk);
    var from = VX.str(disk.path);
    return window.velx.pickFolder().then(function (target) {
      target = VX.str(target);
      if (!target) return;
      return VX.confirm("Move the engine folder?", "Its files (" + VX.diskGB(disk.used_bytes) + ") are copied to " +
        target + ", checked, and removed from " + from + ".", { verb: "Move" }).then(function (yes) {
        if (!yes) return;
        ac.moving = true;
        return VX.run("vm.move_dir", { path: target }, { timeout: T.move, done: "the engine folder is " + target })
          .then(function (r) {
            ac.moving = false;
            redraw();
            if (r !== undefined) return load();
          });
      });
    }, function (e) {
      VX.toast(VX.errText(e));
    });
  }

  function folderRow() {
    var disk = VX.asDict(VX.asDict(ac.hw).disk);
    var path = VX.str(disk.path);
    if (!path) return null;
    var total = VX.num(disk.total_bytes);
    return h("div.row",
      h("span.grow.selectable", "Engine folder: " + path +
        (total > 0 ? " · " + VX.diskGB(disk.free_bytes) + " free of " + VX.diskGB(total) : "")),
      VX.btn(ac.moving ? "Moving…" : "Move…", moveFolder, { size: "sm", disabled: ac.moving || VX.busy() }));
  }

  function roomLine() {
    return ac.hw ? h("p.set-line", VX.roomText(ac.hw)) : null;
  }

  // Updates of the app and of the appliance images.

  function updateRow() {
    var available = VX.updateAvailable();
    return h("div.row",
      h(available ? "b.grow.ok-text" : "span.grow", VX.updateStatus()),
      available ? VX.btn(st.updating ? "Updating…" : "Download and install", function () { VX.installUpdate(); },
        { kind: "primary", size: "sm", disabled: st.updating || VX.busy() }) : null,
      VX.btn("Check for updates", function () { VX.checkUpdate(false); }, { size: "sm", disabled: st.updating }));
  }

  function updateAppliances(n) {
    var what = VX.plural(n, "appliance");
    return VX.confirm("Update " + what + "?", "Each one is unmounted, stopped once its last writes reach the vault, " +
      "made again with the current image and mounted again; about a minute each.", { verb: "Update" }).then(function (yes) {
      if (!yes) return;
      ac.updatingAppliances = true;
      return VX.run("appliance.update", {}, { timeout: T.update, done: "the appliances run the current image" })
        .then(function (r) {
          ac.updatingAppliances = false;
          redraw();
          if (r === undefined) return;
          ac.images = null;
          return load();
        });
    });
  }

  function imageRow() {
    if (!ac.images) return null;
    if (ac.images.error) return h("p.set-line", "Appliance images: " + ac.images.error);
    var n = ac.images.behind;
    if (n <= 0) return h("p.set-line", "Every appliance runs the current image.");
    return h("div.row", h("b.grow.ok-text", VX.plural(n, "appliance") + " run an older image."),
      VX.btn(ac.updatingAppliances ? "Updating…" : "Update appliances", function () { updateAppliances(n); },
        { size: "sm", disabled: ac.updatingAppliances || VX.busy() }));
  }

  // Error reports.

  function setAuto(on) {
    return VX.run("diagnostics.settings", { auto: on }, { timeout: T.diagnostics }).then(function (r) {
      if (r !== undefined) {
        var auto = VX.asDict(r).auto;
        ac.auto = typeof auto === "boolean" ? auto : on;
      }
      redraw();
    });
  }

  function sendReport() {
    if (ac.sending) return Promise.resolve();
    ac.sending = true;
    var params = { where: "manual", message: "sent from Account & engine", context: VX.reportContext() };
    return VX.run("diagnostics.send", params, { timeout: T.send }).then(function (r) {
      ac.sending = false;
      redraw();
      if (r !== undefined) VX.toast("Report #" + VX.str(VX.asDict(r).id) + " sent. Thank you.");
    });
  }

  function diagnosticsRow() {
    return h("div.settings",
      VX.toggle({ checked: ac.auto !== false, disabled: ac.auto === null, label: "Send error reports automatically",
        fk: "ac-auto", onchange: setAuto }),
      h("div.row",
        VX.btn(ac.sending ? "Sending…" : "Send a report now", sendReport, { size: "sm", disabled: ac.sending }),
        VX.btn("Save a report to a file", function () { VX.saveReport(); }, { size: "sm", disabled: ac.sending })),
      VX.note("Versions, the engine, the appliances' logs and a redacted trace; never your data or keys."));
  }

  // The engine card, by the engine's state.

  // An engine action, then everything read again.
  function andLoad(action) {
    return function () { return action().then(load); };
  }

  function versionLine() {
    return h("p.set-line.small.muted.selectable", (st.product || "Vellumix") + " " + st.appVersion + " · agent " +
      (st.agentVersion || "?"));
  }

  function runningCard(vm) {
    var held = VX.str(vm.held);
    var dash = function (v) { return VX.str(v) || "—"; };
    return [
      h("div.figures",
        VX.stat("Memory", dash(vm.memory)), VX.stat("Cache disk", dash(vm.disk)), VX.stat("Docker", dash(vm.docker)),
        VX.stat("Engine", "limactl " + VX.str(vm.limactl))),
      VX.str(vm.warning) ? h("p.set-line.bright-warn", { role: "alert" }, VX.str(vm.warning)) : null,
      ac.appliances.map(function (a) { return VX.kv(VX.str(a.container), VX.str(a.status)); }),
      roomLine(), folderRow(), versionLine(), updateRow(), imageRow(), diagnosticsRow(),
      held ? h("p.set-line", held) : h("div.row",
        VX.btn("Stop safely", andLoad(VX.stopEngineSafely), { size: "lg", disabled: VX.busy() }),
        h("span.small", "Stop safely finishes uploading before the engine shuts down.")),
    ];
  }

  function engineCard() {
    var vm = VX.asDict(st.vm);
    var status = VX.str(vm.status);
    var body;
    if (status === "Running") {
      body = runningCard(vm);
    } else {
      var setUp = status === "";
      body = [
        h("p.set-line.bright-warn.state-word", setUp ? "Not set up" : status),
        roomLine(), folderRow(),
        h("div.row", setUp ?
          VX.btn("Set up the engine", andLoad(VX.setUpEngine), { kind: "primary", size: "lg", disabled: VX.busy() }) :
          VX.btn("Start the engine", andLoad(VX.startEngine), { kind: "primary", size: "lg", disabled: VX.busy() })),
        updateRow(), diagnosticsRow(),
      ];
    }
    return VX.card("dark", h("h2", "Vellumix engine on this PC"), body);
  }

  // Tokens.

  function createToken() {
    return VX.prompt("New token", "A label, so you recognise it later.",
      { placeholder: "backup script on nas", verb: "Create" }).then(function (label) {
      if (!label) return;
      return VX.run("auth.tokens.create", { label: label, expires_in_days: TOKEN_DAYS }, { timeout: T.token })
        .then(function (r) {
          if (r === undefined) return;
          var token = VX.str(VX.asDict(r).token);
          return (token ? VX.showSecret("token " + label, token) : Promise.resolve()).then(load);
        });
    });
  }

  function enrolCode() {
    return VX.run("auth.enroll_code", { label: "desktop" }, { timeout: T.enrol }).then(function (r) {
      if (r === undefined) return;
      var code = VX.str(VX.asDict(r).code);
      if (code) return VX.showSecret("enrolment code (one use, 24 h)", code);
    });
  }

  function revoke(t) {
    var label = VX.str(t.label);
    return VX.confirm("Revoke " + label + "?", "Whatever uses this token stops working now.",
      { verb: "Revoke", destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("auth.tokens.revoke", { token_id: t.id }, { timeout: T.revoke, done: "revoked" }).then(load);
    });
  }

  function tokensCard() {
    var auth = VX.asDict(st.auth);
    var command = st.command || "velx";
    return VX.card(
      h("div.row", h("h2", "API tokens & command line"), h("span.grow"),
        VX.btn("Create token", createToken, { size: "sm", disabled: VX.busy() }),
        VX.btn("Enrol another computer", enrolCode, { size: "sm", disabled: VX.busy() })),
      ac.tokens.map(function (t) {
        var mine = VX.isThisPCToken(t, auth.token_id, st.hostName);
        return h("div.token-row",
          h("span.token-name", VX.tokenName(t, auth.token_id, st.hostName)),
          h("span.small", "Created " + VX.shortDate(t.created_at)),
          h("span.small.grow", VX.str(t.expires_at) ? "Expires " + VX.shortDate(t.expires_at) : "Never"),
          mine ? null : VX.btn("Revoke", function () { revoke(t); }, { kind: "danger", size: "sm", disabled: VX.busy() }));
      }),
      VX.code(command + " volume list   # the " + command + " command is installed with this app"));
  }

  // The account: another sign-in, sign-out, recovery and closing.

  function signOut() {
    var command = st.command || "velx";
    return VX.confirm("Sign out this PC?", "Both of this PC's tokens (the app's and the " + command + " command's) " +
      "are revoked. Your volumes and their history stay in the vault.", { verb: "Sign out", destructive: true })
      .then(function (yes) {
        if (!yes) return;
        return VX.run("auth.signout", {}, { timeout: T.signout, done: "signed out" }).then(function (r) {
          if (r !== undefined) VX.toast(VX.str(VX.asDict(r).note));
          return VX.refresh();
        });
      });
  }

  function reclaim() {
    return VX.prompt("Recover a closed account", "The recovery key shown when that account was closed with its data " +
      "kept. Its volumes join this account as deleted volumes, ready to restore; the key is spent.",
    { mono: true, placeholder: "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX", verb: "Recover" }).then(function (key) {
      if (!key) return;
      return VX.run("account.reclaim", { recovery_key: key }, { timeout: T.reclaim,
        done: "Account recovered: its volumes are under Deleted volumes, ready to restore." }).then(function () {
        return VX.refresh();
      });
    });
  }

  var KEEP_WORDS = "Keep the data: your volumes stay in the vault behind a recovery key (shown once; without it nobody " +
    "can get them back) and you are signed out everywhere. ";
  var DELETE_WORDS = "Delete everything: every volume and its history is destroyed, with no undo.";
  var KEY_NOTE = "Your account is closed and signed out everywhere; the data is kept behind this key. Shown once: it " +
    "brings the data back into a new account (Recover a closed account, the sign-up form, or `velx account reclaim`). " +
    "Without it nobody can get the data back, Vellumix included.";

  VX.closeAccount = function () {
    var account = VX.asDict(st.account);
    var keep = account.preservable === true;
    var buttons = [{ label: "Delete everything", value: "delete", destructive: true, primary: !keep }];
    if (keep) buttons.unshift({ label: "Keep the data, close", value: "preserve", primary: true });
    return VX.dialog({
      heading: "Close your account?",
      body: (keep ? KEEP_WORDS : "") + DELETE_WORDS + "\n\nType CLOSE to continue.",
      fields: [{ key: "word", placeholder: "CLOSE" }],
      buttons: buttons,
      wide: true,
    }).then(function (r) {
      if (!r) return;
      if (VX.str(r.fields.word).trim() !== "CLOSE") {
        VX.toast("Type CLOSE to close the account; nothing was changed.");
        return;
      }
      var mode = r.value === "preserve" ? "preserve" : "delete";
      var email = VX.str(account.email) || VX.str(VX.asDict(st.auth).email);
      return VX.run("account.close", { mode: mode, confirm_email: email }, { timeout: T.close,
        done: mode === "preserve" ? "Account closed; the data is kept behind your recovery key." :
          "Account closed; everything is being destroyed." }).then(function (a) {
        var key = a === undefined ? "" : VX.str(VX.asDict(a).recovery_key);
        return key ? VX.showSecret("recovery key", key, KEY_NOTE) : null;
      }).then(function () { return VX.refresh(); });
    });
  };

  function accountCard() {
    var reclaimable = VX.asDict(st.account).reclaimable === true;
    return VX.card(
      h("h2.danger-text", "Close or recover account"),
      h("p.set-line", "Closing stops new backups. Locked history stays until its retention ends, so a closed account " +
        "can still be recovered for a while."),
      h("div.row",
        VX.btn("Sign in with another code…", function () {
          st.switching = true;
          redraw();
        }, { title: "Replace this PC's sign-in with another enrolment code: another account, or a control plane " +
          "that moved" }),
        VX.btn("Sign out this PC", signOut, { disabled: VX.busy() }),
        reclaimable ? VX.btn("Recover a closed account…", reclaim, { disabled: VX.busy(),
          title: "The recovery key shown when an account was closed with its data kept: its volumes join this " +
            "account, ready to restore" }) : null,
        VX.btn("Close account…", function () { VX.closeAccount(); }, { kind: "danger", disabled: VX.busy() })));
  }

  function planCard() {
    var total = VX.capacityBytes();
    var used = VX.usedBytes();
    var overage = VX.overageMessage();
    return VX.card(h("h2", "Plan"),
      h("div.row", h("b.grow", VX.planName() + " · " + VX.gb(total)),
        h("span.selectable", VX.str(VX.asDict(st.auth).email))),
      VX.bar(total > 0 ? used / total : 0),
      h("p.set-line.small", VX.gb(used) + " used, locked history included"),
      overage ? h("p.set-line.warn-text", overage) : null);
  }

  function board() {
    var checks = VX.asList(ac.checks);
    return h("div.board",
      h("h1", "Account & engine"),
      planCard(),
      engineCard(),
      checks.length ? VX.card(h("h2", "This PC"),
        VX.note("What the engine needs. A line that is not right shows what fixes it."), VX.checkList(checks)) : null,
      tokensCard(),
      accountCard());
  }

  VX.boards = VX.boards || {};
  VX.boards.account = { enter: load, render: board };

  // Adds to VX: ac, boards, boards.account, closeAccount, diskGB, isThisPCToken, loadAccount, norm, roomText,
  //   tokenName.
})(window.VX = window.VX || {});
