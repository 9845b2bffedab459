// The Operator section, shown only to an operator account: five tabs over the control plane's
// operator routes (hubs, users and accounts, every account's API tokens, copies and media
// orders, the error reports the apps sent). Every call is an operator-only pass-through name.
// Takes from VX: asDict, asList, btn, busy, card, code, confirm, errText, gb, get, h, kv, longDate, money,
//   note, num, oneLineAddress, onSignInChange, plural, prompt, render, rpc, run, seg, shortDate, sizeLabel,
//   st, str, toast, toggle, typedConfirm.
(function (VX) {
  "use strict";

  var h = VX.h;
  var T = { list: 60, act: 120, revoke: 60, ship: 60, report: 60 };
  var MIN_TRACKING = 3;

  VX.op = VX.op || {};
  var op = VX.op;
  op.tab = "hubs";

  VX.TABS = [["hubs", "Hubs"], ["users", "Users"], ["tokens", "Tokens"], ["exports", "Exports"], ["reports", "Reports"]];

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }

  VX.setOperatorTab = function (tab) {
    if (VX.TABS.some(function (t) { return t[0] === tab; })) op.tab = tab;
  };

  function listOf(r, key) {
    return VX.asList(Array.isArray(r) ? r : VX.asDict(r)[key]).map(VX.asDict);
  }

  function joined(parts) {
    return parts.map(VX.str).filter(function (p) { return p !== ""; }).join(" · ");
  }

  // Users and accounts.

  var us = { users: [], tenants: [], error: "" };
  VX.us = us;

  function loadUsers() {
    return VX.rpc("admin.users.list", { state: "all" }, T.list).then(function (r) {
      us.users = listOf(r, "users");
      us.error = "";
    }, function (e) {
      us.error = VX.errText(e);
    }).then(function () {
      backgroundRedraw();
      return VX.get("admin.tenants.list", {}, T.list);
    }).then(function (r) {
      if (r === undefined) return;
      us.tenants = listOf(r, "tenants");
      backgroundRedraw();
    });
  }

  VX.usAct = function (method, params, done) {
    return VX.run(method, params, { timeout: T.act, done: done }).then(loadUsers);
  };

  function deleteUser(u) {
    var email = VX.str(u.email);
    return VX.typedConfirm("Delete " + email + "?", "The user and their tokens are removed. Their account's volumes " +
      "follow the account's own closure rules.", "DELETE", "Delete").then(function (yes) {
      if (yes) return VX.usAct("admin.users.delete", { user_id: u.id, confirm_email: email }, "deleted");
    });
  }

  function userRow(u) {
    var state = VX.str(u.state) || VX.str(u.status);
    return h("div.list-row",
      h("div", h("b", VX.str(u.email)),
        h("div.small.muted", joined([u.tenant_name, state, VX.str(u.created_at) ? VX.shortDate(u.created_at) : ""]))),
      state === "pending" ? [
        VX.btn("Approve", function () { VX.usAct("admin.users.approve", { user_id: u.id }, "approved"); },
          { kind: "primary", size: "sm", disabled: VX.busy() }),
        VX.btn("Reject", function () { VX.usAct("admin.users.reject", { user_id: u.id }, "rejected"); },
          { size: "sm", disabled: VX.busy() })] : null,
      u.is_admin === false ? VX.btn("Delete", function () { deleteUser(u); },
        { kind: "danger", size: "sm", disabled: VX.busy() }) : null);
  }

  op.users = {
    enter: loadUsers,
    render: function () {
      return [
        us.error ? h("p.alert", { role: "alert" }, us.error) : null,
        VX.card(h("h2", "Users"), us.users.length ? us.users.map(userRow) :
          us.error ? null : h("p.set-line", "No users.")),
        VX.card(h("h2", "Accounts"), us.tenants.map(function (t) {
          return VX.kv(VX.str(t.name), VX.gb(t.purchased_capacity_bytes) + " purchased · " + VX.gb(t.allocated_bytes) +
            " allocated · " + VX.str(t.state));
        })),
      ];
    },
  };

  // Every account's API tokens.

  var tk = { tokens: [], showRevoked: false };
  VX.tk = tk;

  function loadTokens() {
    return VX.get("admin.tokens.list", {}, T.list).then(function (r) {
      if (r === undefined) return;
      tk.tokens = listOf(r, "tokens");
      backgroundRedraw();
    });
  }

  function revoked(t) {
    return VX.str(t.revoked_at) !== "" || t.revoked === true;
  }

  function revokeToken(t) {
    var label = VX.str(t.label) || "(no label)";
    return VX.confirm("Revoke this token?", label + " of " + VX.str(t.email) + " stops working now.",
      { verb: "Revoke", destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("admin.tokens.revoke", { token_id: t.id }, { timeout: T.revoke, done: "revoked" }).then(loadTokens);
    });
  }

  op.tokens = {
    enter: loadTokens,
    render: function () {
      var shown = tk.tokens.filter(function (t) { return tk.showRevoked || !revoked(t); });
      return VX.card(
        h("div.row", h("h2", "API tokens"), h("span.grow"),
          VX.toggle({ checked: tk.showRevoked, label: "Show revoked", fk: "tk-revoked", onchange: function (on) {
            tk.showRevoked = on;
            redraw();
          } }),
          VX.btn("Prune revoked", function () {
            return VX.run("admin.tokens.prune", {}, { timeout: T.act, done: "pruned" }).then(loadTokens);
          }, { size: "sm", disabled: VX.busy() })),
        shown.map(function (t) {
          var gone = revoked(t);
          return h("div.list-row",
            h("div", h("b", VX.str(t.label) || "(no label)"),
              h("div.small.muted", joined([t.email, "created " + VX.shortDate(t.created_at),
                VX.str(t.expires_at) ? "expires " + VX.shortDate(t.expires_at) : "never expires", gone ? "revoked" : ""]))),
            gone ? null : VX.btn("Revoke", function () { revokeToken(t); },
              { kind: "danger", size: "sm", disabled: VX.busy() }));
        }));
    },
  };

  // Copies and media orders of every account.

  var xj = { jobs: [] };
  VX.xj = xj;

  function loadJobs() {
    return VX.get("admin.exports.list", {}, T.list).then(function (r) {
      if (r === undefined) return;
      var list = listOf(r, "exports");
      xj.jobs = list.length ? list : listOf(r, "jobs");
      backgroundRedraw();
    });
  }

  function isMedia(j) { return VX.str(j.delivery) === "media"; }
  function shipped(j) { return VX.str(j.shipped_at) !== ""; }
  function readyToShip(j) { return j.state === "ready" && !shipped(j); }

  VX.opExportFinished = function (j) {
    j = VX.asDict(j);
    return shipped(j) || ["removed", "expired", "failed"].indexOf(VX.str(j.state)) >= 0;
  };

  VX.opExportState = function (j) {
    j = VX.asDict(j);
    var word = VX.str(j.state);
    if (shipped(j)) word = "shipped " + VX.longDate(j.shipped_at);
    else if (word === "ready" && isMedia(j)) word = "ready to write";
    var quote = VX.asDict(j.quote);
    var kind = isMedia(j) ? (VX.str(quote.name) || VX.str(j.medium)) +
      (VX.str(quote.total) !== "" ? " · $" + VX.money(quote.total) : "") : "download link";
    return word + " · " + kind;
  };

  VX.opExportRows = function (j) {
    j = VX.asDict(j);
    var email = VX.str(j.email);
    var name = VX.str(j.tenant_name);
    var rows = [["Customer", (email || "—") + (name && name !== email ? " · " + name : "")]];
    if (VX.str(j.created_at)) rows.push(["Requested", VX.longDate(j.created_at)]);
    if (VX.str(j.ready_at)) {
      var bytes = VX.num(j.bytes);
      rows.push(["Ready", VX.longDate(j.ready_at) + (bytes > 0 ? " · " + VX.sizeLabel(bytes) + " in " +
        VX.plural(VX.asList(j.parts).length, "file") : "")]);
    }
    if (VX.str(j.expires_at) && !shipped(j)) rows.push(["Staged until", VX.longDate(j.expires_at)]);
    if (isMedia(j)) {
      rows.push(["Ship to", VX.oneLineAddress(j.address) || "—"]);
      if (VX.str(j.tracking)) rows.push(["Tracking", VX.str(j.tracking) + " · shipped " + VX.longDate(j.shipped_at)]);
    }
    if (VX.str(j.scheme) === "volume-key") rows.push(["Encryption", "customer key — " + VX.str(j.key_note)]);
    return rows;
  };

  // A text as one argument of a POSIX shell: in single quotes, a quote inside as '\''.
  VX.shellQuote = function (text) {
    return "'" + VX.str(text).replace(/'/g, "'\\''") + "'";
  };

  function ship(j) {
    return VX.prompt("Mark order #" + VX.str(j.id) + " shipped", "The tracking number is e-mailed to the customer " +
      "with how to open the medium; the hub then drops the staged files.",
    { placeholder: "tracking number", verb: "Mark shipped" }).then(function (tracking) {
      if (!tracking) return;
      if (tracking.length < MIN_TRACKING) {
        VX.toast("a tracking number is needed (3 characters or more)", { error: true });
        return;
      }
      return VX.run("admin.exports.ship", { job_id: j.id, tracking: tracking }, { timeout: T.ship,
        done: "marked shipped; the customer was sent the tracking number" }).then(loadJobs);
    });
  }

  function removeJob(j, verb) {
    var body = VX.opExportFinished(j) ? "The order is finished; this takes it off the list for good." :
      "The hub drops its staged files; the customer's link stops working. The volume itself is not touched.";
    return VX.confirm(verb + " order #" + VX.str(j.id) + "?", body, { verb: verb, destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("admin.exports.delete", { job_id: j.id }, { timeout: T.act, done: "removed" }).then(loadJobs);
    });
  }

  function jobBlock(j) {
    var link = VX.str(j.link);
    var command = null;
    if (readyToShip(j) && link) {
      command = isMedia(j) ? [h("p.set-line.small", "Download it for writing, verify, write the medium, verify the " +
        "medium, then ship:"), VX.code((VX.st.command || "velx") + " export download " + VX.shellQuote(link) +
        " --to ~/orders/" + VX.str(j.id))] : [h("p.set-line.small", "The customer's link:"), VX.code(link)];
    }
    var verb = VX.opExportFinished(j) ? "Remove from the list" : "Remove";
    return h("div.tinted",
      h("div.row", h("b.mono.grow", "#" + VX.str(j.id) + " · " + (VX.str(j.tenant_name) || VX.str(j.tenant)) + " · " +
        VX.str(j.volume)),
      isMedia(j) && readyToShip(j) ? VX.btn("Mark shipped", function () { ship(j); },
        { kind: "primary", size: "sm", disabled: VX.busy() }) : null,
      VX.btn(verb, function () { removeJob(j, verb); }, { kind: "danger", size: "sm", disabled: VX.busy() })),
      h("p.set-line", VX.opExportState(j)),
      VX.opExportRows(j).map(function (row) { return VX.kv(row[0], row[1]); }),
      VX.str(j.error) ? h("p.set-line.error", VX.str(j.error)) : null,
      command);
  }

  op.exports = {
    enter: loadJobs,
    render: function () {
      return VX.card(h("h2", VX.st.selfHosted ? "Copies" : "Copies and media orders"),
        xj.jobs.length ? xj.jobs.map(jobBlock) : h("p.set-line", "None."));
    },
  };

  // The error reports the apps sent.

  var rp = { reports: [], open: 0, full: null, error: "" };
  // Another sign-in may be another control plane's operator, or none.
  VX.onSignInChange(function () {
    us.users = [];
    us.tenants = [];
    us.error = "";
    tk.tokens = [];
    xj.jobs = [];
    rp.reports = [];
    rp.open = 0;
    rp.full = null;
    rp.error = "";
  });
  VX.rp = rp;

  function loadReports() {
    return VX.rpc("admin.diagnostics.list", {}, T.list).then(function (r) {
      rp.reports = listOf(r, "reports");
      rp.error = "";
    }, function (e) {
      rp.error = VX.errText(e);
    }).then(backgroundRedraw);
  }

  VX.rpToggle = function (id) {
    if (rp.open === id) {
      rp.open = 0;
      rp.full = null;
      redraw();
      return Promise.resolve();
    }
    rp.open = id;
    rp.full = null;
    redraw();
    return VX.get("admin.diagnostics.get", { report_id: id }, T.report).then(function (r) {
      if (r === undefined || rp.open !== id) return;
      rp.full = VX.asDict(r);
      backgroundRedraw();
    });
  };

  function deleteReport(id) {
    return VX.run("admin.diagnostics.delete", { report_id: id }, { timeout: T.report,
      done: "report #" + id + " deleted" }).then(function (r) {
      if (r !== undefined && rp.open === id) {
        rp.open = 0;
        rp.full = null;
      }
      return loadReports();
    });
  }

  function fullReport() {
    if (!rp.full) return h("p.set-line.small.muted", "(loading…)");
    var context = VX.asDict(rp.full.context);
    return [
      Object.keys(context).sort().map(function (k) {
        return h("p.set-line.small.mono.selectable", k + ": " + VX.str(context[k]));
      }),
      VX.code(VX.str(rp.full.trace), { height: 320 }),
    ];
  }

  function reportBlock(r) {
    var id = VX.num(r.id);
    var open = rp.open === id;
    return h("div.list-row.report",
      h("div",
        h("div.row", h("span.small.muted.mono", "#" + id), h("b", VX.str(r.where)),
          h("span", VX.str(r.user_email) || VX.str(r.tenant)), h("span.grow"),
          h("span.small.muted", VX.str(r.app) + " " + VX.str(r.version) + " · " + VX.str(r.os) + " " + VX.str(r.arch)),
          VX.btn(open ? "Close" : "Open", function () { VX.rpToggle(id); }, { size: "sm" }),
          VX.btn("Delete", function () { deleteReport(id); }, { kind: "danger", size: "sm", disabled: VX.busy() })),
        h("p.set-line.small", VX.str(r.received_at) + " · " + VX.str(r.message)),
        open ? fullReport() : null));
  }

  op.reports = {
    enter: loadReports,
    render: function () {
      return [
        rp.error ? h("p.alert", { role: "alert" }, rp.error) : null,
        VX.card(h("div.row", h("h2", "Error reports"), h("span.grow"), VX.btn("Refresh", loadReports, { size: "sm" })),
          VX.note("Versions, the failing step, the engine, the appliances' logs and a redacted trace; never a " +
            "customer's data or keys."),
          rp.reports.length ? rp.reports.map(reportBlock) : h("p.set-line", "No reports yet.")),
      ];
    },
  };

  // The section.

  function currentTab() {
    return op[op.tab] || op.users;
  }

  VX.boards = VX.boards || {};
  VX.boards.operator = {
    enter: function () {
      var tab = currentTab();
      if (typeof tab.enter === "function") tab.enter();
    },
    render: function () {
      var tab = currentTab();
      return h("div.board",
        h("div.row", h("h1", "Operator"), h("span.grow"), VX.seg(VX.TABS, op.tab, function (t) {
          op.tab = t;
          var next = currentTab();
          if (typeof next.enter === "function") next.enter();
          redraw();
        })),
        tab.render());
    },
  };

  // Adds to VX: boards, boards.operator, op, opExportFinished, opExportRows, opExportState, rp, rpToggle,
  //   setOperatorTab, shellQuote, TABS, tk, us, usAct, xj.
})(window.VX = window.VX || {});
