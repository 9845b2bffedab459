// A volume's settings column, drawn by the Volumes board under the chosen volume's figures:
// the upload state line, the Keepline block with its collapse-history row and history progress,
// and the rows of upload compression, upload timing, space reclaim and retention, each read from
// the control plane again whenever the volume's saved values change; and the volume's iSCSI
// card. Every sentence about collapse is the control plane's own.
// Takes from VX: asDict, asList, bar, btn, busy, card, code, compressionPicker, copy, details, dialog,
//   errText, gb, get, gibPlaces, h, input, isEmpty, localDate, modal, num, ratio, refresh, render, rpc, run,
//   secs, sleep, spinner, st, stepper, str, toast, toastError, toggle, writebackFrom, writebackParams,
//   writebackPicker.
(function (VX) {
  "use strict";

  var h = VX.h;

  var PREVIEW_EVERY_MS = 60000;
  var PROGRESS_ACTIVE_MS = 5000;
  var PROGRESS_IDLE_MS = 60000;
  var RESTART_SETTLE_MS = 3000;
  var SECRET_MASK = "••••••••••••";
  var DEFAULT_RETENTION_DAYS = 30;

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }
  function idOf(v) { return VX.num(VX.asDict(v).id); }
  function statusOf(v) { return VX.st.statuses[idOf(v)]; }
  function shareType(v) { return VX.str(VX.asDict(v).presentation_type).toLowerCase(); }
  function isISCSI(v) { return shareType(v) === "iscsi"; }

  // A block's model per volume id, made at its first draw and kept while the page lives.
  var models = {};

  function modelOf(block, id, make) {
    var all = models[block] || (models[block] = {});
    if (!all[id]) all[id] = make();
    return all[id];
  }

  // Whether a block's details need reading again: its key joins the volume's id with the saved
  // values it stands for, so a change made anywhere (this app, the web page, the command line)
  // reads them again, and an unchanged list reads nothing.
  function keyChanged(model, v, values) {
    var key = JSON.stringify([idOf(v)].concat(values));
    if (model.key === key) return false;
    model.key = key;
    return true;
  }

  function readInto(model, method, id, then) {
    return VX.get(method, { volume_id: id }, 30).then(function (r) {
      if (r === undefined || r === null) return;
      model.details = VX.asDict(r);
      if (then) then(model.details);
      backgroundRedraw();
    });
  }

  function row(title, controls) {
    return h("div.set-row", h("div.set-head", h("h3", title), h("div.row", controls)),
      Array.prototype.slice.call(arguments, 2));
  }

  function line(text, cls) {
    return text ? h("p.set-line" + (cls ? "." + cls : ""), text) : null;
  }

  // The upload state line: the write-back engine's own report.

  VX.uploadStateText = function (wb) {
    wb = VX.asDict(wb);
    if (VX.isEmpty(wb)) return "";
    if (VX.num(wb.backlog_blocks) <= 0) {
      var at = wb.last_consistent_at;
      return "Synced: nothing is waiting to upload." + (typeof at === "string" && at !== "" ?
        " Last crash-consistent point offsite: " + VX.localDate(at) + "." : "");
    }
    var text = "Waiting to upload: " + VX.gb(wb.backlog_bytes) + "; the oldest waiting write is " +
      VX.secs(wb.oldest_unuploaded_seconds) + " old";
    if (typeof wb.catch_up_seconds === "number" && wb.catch_up_seconds > 0) {
      text += ", about " + VX.secs(Math.trunc(wb.catch_up_seconds)) + " to catch up";
    }
    if (wb.state === "busy") text += " — held while the volume is being written";
    if (wb.state === "quiet") text += " — uploads start " + VX.str(wb.quiet_seconds) + " s after writes pause";
    return text + ".";
  };

  function uploadState(v) {
    return line(VX.uploadStateText(VX.asDict(VX.asDict(statusOf(v)).sync).writeback), "upload-state");
  }

  // The Keepline block.

  // A segment's width in percent, 0..100 with one decimal; anything not a number is 0.
  VX.segmentWidth = function (pct) {
    var n = typeof pct === "number" && isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0;
    return n.toFixed(1);
  };

  function segments(label, parts) {
    return h("div.segbar", { role: "img", "aria-label": label || null },
      h("div.segbar-track", parts.map(function (p) {
        return h("div.segbar-fill." + p[1], { style: "width: " + VX.segmentWidth(p[0]) + "%" });
      })),
      label ? h("div.segbar-label.small", label) : null);
  }

  function legend(cls, text) {
    return h("span.legend", h("span.legend-dot." + cls, { "aria-hidden": "true" }), text);
  }

  function keeplineBlock(v) {
    var s = statusOf(v);
    var read = s !== undefined;
    var comp = VX.asDict(VX.asDict(s).composition);
    var dd = VX.asDict(VX.asDict(s).dedup);
    var figures = typeof dd.kept_percent === "number" && isFinite(dd.kept_percent);
    var parts = [];
    if (!VX.isEmpty(comp)) {
      var label = typeof comp.occupied_bytes === "number" ?
        VX.gibPlaces(comp.occupied_bytes, 1) + " of " + VX.gibPlaces(comp.counted_bytes, 1) : "";
      parts.push(segments(label, [[comp.data_percent, "data"], [comp.history_percent, "history"]]),
        h("div.row.small", legend("data", VX.gibPlaces(comp.data_bytes, 1) + " stored now"),
          legend("history", VX.gibPlaces(comp.history_bytes, 1) + " kept as history")));
    }
    if (figures) {
      parts.push(segments(VX.ratio(dd.overall_ratio) + "× smaller",
        [[100 - dd.kept_percent, "saved"], [dd.kept_percent, "history"]]));
      parts.push(h("p.set-line", h("b", "History dedup: "), VX.ratio(dd.dedup_ratio) + "× dedup · " +
        VX.ratio(dd.compression_ratio) + "× compression · ", h("b", VX.ratio(dd.overall_ratio) + "× overall"),
        " — " + VX.gibPlaces(dd.logical_bytes, 1) + " of history kept in " + VX.gibPlaces(dd.physical_bytes, 2) + "."),
      h("p.set-line.small.muted", "A block unchanged across many restore points is kept once (dedup), and the " +
        "distinct blocks are compressed. Only history old enough to be archived counts; recent history is kept in " +
        "full for fast recovery."));
    } else {
      if (read) parts.push(segments("no archived history yet", [[100, "history"]]));
      parts.push(h("p.set-line", h("b", "History dedup: "), read ? "nothing archived yet." : "…"));
      if (read) {
        parts.push(h("p.set-line.small.muted", "Recent history is kept in full for fast recovery. About a day and " +
          "a half after it was written (default policy), the hourly repack folds it into deduplicated, compressed " +
          "chunks, and the ratios appear here then."));
      }
    }
    return h("div.set-row.keepline", h("h3", "Keepline"), parts, collapseRow(v));
  }

  // Collapse history.

  function collapseModel(id) {
    return modelOf("collapse", id, function () { return { askedAt: 0, preview: null }; });
  }

  function askPreview(id, m) {
    if (m.askedAt && Date.now() - m.askedAt <= PREVIEW_EVERY_MS) return;
    m.askedAt = Date.now();
    VX.get("history.collapse_preview", { volume_id: id, live: 0 }, 30).then(function (r) {
      if (r === undefined) return;
      m.preview = VX.isEmpty(r) ? null : VX.asDict(r);
      backgroundRedraw();
    });
  }

  function isCopy(preview) {
    return VX.asList(preview.blockers).some(function (b) { return VX.asDict(b).code === "is_recovery"; });
  }

  function lastCollapseText(last) {
    last = VX.asDict(last);
    if (VX.isEmpty(last)) return "";
    return "Last collapse: " + (VX.str(last.requested_at) ? VX.localDate(last.requested_at) + " · " : "") +
      "up to " + VX.localDate(last.before) + (VX.str(last.by) ? " · " + VX.str(last.by) : "");
  }

  function collapseRow(v) {
    var id = idOf(v);
    var m = collapseModel(id);
    askPreview(id, m);
    if (!m.preview || isCopy(m.preview)) return null;
    var last = lastCollapseText(m.preview.last_collapse);
    return h("div.collapse",
      h("div.row", last ? h("span.small.muted", last) : null, h("span.grow"),
        VX.btn("Collapse history…", function () { collapse(v, m); },
          { kind: "danger", size: "sm", disabled: VX.busy() })),
      VX.historyProgress(id));
  }

  function collapse(v, m) {
    var id = idOf(v);
    return VX.run("history.collapse_preview", { volume_id: id }, { timeout: 90 }).then(function (r) {
      if (r === undefined) return;
      var preview = VX.asDict(r);
      if (preview.can_collapse !== true) {
        var why = VX.asList(preview.blockers).map(function (b) { return VX.str(VX.asDict(b).message); });
        return VX.dialog({ heading: "Collapse history", body: why.join("\n\n"), cancel: "Close" });
      }
      return typedName(preview).then(function (typed) {
        if (typed === null) return;
        return VX.run("history.collapse", { volume_id: id, confirm: typed }, { timeout: 180 }).then(function (a) {
          if (a === undefined) return;
          a = VX.asDict(a);
          VX.toast(VX.str(a.message) || "The history of " + VX.str(a.volume) + " is being collapsed.");
          m.askedAt = 0;
          VX.historyProgressNow(id);
          return VX.refresh();
        });
      });
    });
  }

  // The collapse dialog: its button works only while the field holds exactly the preview's
  // confirmation text (the volume's name), typed by the user.
  function typedName(preview) {
    var want = VX.str(preview.confirm);
    var typed = "";
    var button = null;
    var matches = function () { return want !== "" && typed === want; };
    var m = VX.modal(function (handle) {
      var press = function () { if (matches()) handle.close(typed); };
      button = VX.btn("Collapse history", press, { kind: "danger", disabled: !matches() });
      return [
        h("h2.dlg-heading", "Collapse history"),
        h("p.dlg-body", VX.str(preview.confirmation)),
        h("label.field", h("span.field-label", "The volume's name"),
          VX.input({ fk: "collapse-name", value: typed, label: "The volume's name",
            oninput: function (text) {
              typed = text;
              button.disabled = !matches();
            },
            onenter: press })),
        h("div.dlg-actions", VX.btn("Cancel", function () { handle.close(null); }), button),
      ];
    });
    return m.promise;
  }

  // History progress: what the last collapse or Keepline change of a volume is doing.

  function progressModel(id) {
    return modelOf("progress", id, function () { return { askedAt: 0, answer: null, active: false }; });
  }

  function askProgress(id, m) {
    m.askedAt = Date.now();
    VX.get("history.progress", { volume_id: id }, 30).then(function (r) {
      if (r === undefined || r === null || VX.isEmpty(r)) return;
      m.answer = VX.asDict(r);
      m.active = m.answer.active === true;
      if (m.active) setTimeout(backgroundRedraw, PROGRESS_ACTIVE_MS);
      backgroundRedraw();
    });
  }

  VX.historyProgress = function (id) {
    id = VX.num(id);
    var m = progressModel(id);
    var every = m.active ? PROGRESS_ACTIVE_MS : PROGRESS_IDLE_MS;
    // The follow-up redraw comes exactly one period after the answer, so "due" includes its end.
    if (!m.askedAt || Date.now() - m.askedAt >= every) askProgress(id, m);
    var a = VX.asDict(m.answer);
    if (!VX.str(a.summary)) return null;
    var bad = a.state === "failed" || a.state === "unknown";
    var total = VX.num(a.to_examine);
    return h("div.progress", { role: "status" },
      bad ? h("p.set-line.warn-text", VX.str(a.summary)) : h("p.set-line", h("b", VX.str(a.summary))),
      a.state === "running" && total > 0 ?
        h("div.progress-bar", VX.bar(Math.min(1, VX.num(a.examined) / total))) : null,
      VX.asList(a.lines).map(function (l) { return h("p.set-line.small.muted", VX.str(l)); }));
  };

  // After a change of policy or a collapse: the progress is active and asked at once. A volume
  // whose progress was never drawn is asked at its first draw.
  VX.historyProgressNow = function (id) {
    var m = VX.asDict(models.progress)[VX.num(id)];
    if (!m) return;
    m.active = true;
    askProgress(id, m);
  };

  // Upload compression.

  function compressionLabel(algorithm, level) {
    var a = VX.str(algorithm);
    if (!a) return "?";
    return a === "off" ? "off" : a + " " + VX.str(level);
  }

  function compressionRow(v) {
    var id = idOf(v);
    var m = modelOf("compression", id, function () {
      return { compression: "zstd", level: 3, key: "", details: null, note: "" };
    });
    var vol = VX.asDict(v);
    if (keyChanged(m, v, [VX.str(vol.compression), VX.str(vol.compression_level)])) {
      m.compression = VX.str(vol.compression) || "zstd";
      var level = VX.num(vol.compression_level);
      m.level = level > 0 ? level : m.compression === "deflate" ? 6 : 3;
      m.details = null;
      readInto(m, "volumes.compression", id);
    }
    var changed = function () { redraw(); };
    var save = function () {
      var p = { volume_id: id, compression: m.compression };
      if (m.compression !== "off") p.level = m.level;
      return VX.run("volumes.compression.set", p, { timeout: 60 }).then(function (r) {
        if (r === undefined) return;
        m.details = VX.asDict(r);
        m.note = m.details.restart_needed === true ? "" : VX.str(m.details.applies);
        return VX.refresh();
      });
    };
    var d = m.details;
    var state = null;
    if (d && d.restart_needed === true) {
      var use = VX.asDict(d.in_use);
      var container = VX.str(VX.asDict(vol.appliance).container);
      state = h("div.row", line("Saved " + compressionLabel(d.compression, d.level) + ". The appliance still uses " +
        compressionLabel(use.compression, use.level) + " until it restarts.", "warn-text"),
      container ? VX.btn("Restart appliance", function () {
        return VX.run("appliance.restart", { container: container, volume_id: id, name: VX.str(vol.name) },
          { timeout: 3900, done: "appliance restarted with the new compression" }).then(function (r) {
          if (r === undefined) return;
          m.note = "";
          return VX.sleep(RESTART_SETTLE_MS).then(function () { return readInto(m, "volumes.compression", id); });
        });
      }, { size: "sm", disabled: VX.busy() }) : null);
    } else if (d && !VX.isEmpty(d.in_use)) {
      var inUse = VX.asDict(d.in_use);
      state = line("In use: " + compressionLabel(inUse.compression, inUse.level) + ".");
    }
    var uc = VX.asDict(VX.asDict(statusOf(v)).upload_compression);
    var savings = null;
    if (typeof uc.ratio === "number") {
      savings = h("p.set-line", h("b", VX.ratio(uc.ratio) + "× "), "— " + VX.gibPlaces(uc.logical_bytes, 1) +
        " of current blocks stored in " + VX.gibPlaces(uc.stored_bytes, 2) + ", " + VX.ratio(uc.saved_pct) + "% saved");
    } else if (statusOf(v) !== undefined) {
      savings = line("Savings appear once the store has been measured.", "muted");
    }
    return row("Upload compression", [VX.btn("Save", save, { size: "sm", disabled: VX.busy() })],
      VX.compressionPicker(m, "comp-" + id, changed), state, savings, line(m.note, "muted"));
  }

  // Upload timing.

  function timingRow(v) {
    var id = idOf(v);
    var m = modelOf("writeback", id, function () {
      return { profile: "", quiet: 15, idle: 5, minutes: 10, key: "", details: null, note: "" };
    });
    if (keyChanged(m, v, [VX.str(VX.asDict(v).writeback_profile)])) {
      m.details = null;
      readInto(m, "volumes.writeback", id, function (d) { VX.writebackFrom(m, d); });
    }
    var save = function () {
      return VX.run("volumes.writeback.set", VX.writebackParams(id, m), { timeout: 60 }).then(function (r) {
        if (r === undefined) return;
        m.details = VX.asDict(r);
        m.note = VX.str(m.details.applies);
        return VX.refresh();
      });
    };
    var d = m.details;
    var figures = null, stale = null;
    if (d) {
      figures = line("Uploads wait " + VX.str(d.quiet_seconds) + " s after a block's last write and " +
        VX.str(d.idle_seconds) + " s without any write, never longer than " + VX.secs(d.max_age_seconds) + ".");
      var use = VX.asDict(d.in_use);
      var differs = ["quiet_seconds", "idle_seconds", "max_age_seconds"].some(function (k) {
        return VX.str(use[k]) !== VX.str(d[k]);
      });
      if (!VX.isEmpty(use) && differs) {
        stale = line("The appliance still uses " + VX.str(use.quiet_seconds) + " s / " + VX.str(use.idle_seconds) +
          " s / " + VX.secs(use.max_age_seconds) + " until it restarts.", "warn-text");
      }
    }
    return row("Upload timing", [VX.btn("Save", save, { size: "sm", disabled: VX.busy() })],
      VX.writebackPicker(m, "wb-" + id, redraw, false), figures, stale, line(m.note, "muted"));
  }

  // Space reclaim.

  function reclaimRow(v) {
    var id = idOf(v);
    var iscsi = isISCSI(v);
    var m = modelOf("reclaim", id, function () { return { key: "", details: null, note: "" }; });
    if (keyChanged(m, v, [VX.str(VX.asDict(v).reclaim)])) {
      m.details = null;
      readInto(m, "volumes.reclaim", id);
    }
    var d = VX.asDict(m.details);
    var on = typeof d.enabled !== "boolean" || d.enabled;
    var now = iscsi ? null : VX.btn("Reclaim now", function () {
      return VX.run("volumes.reclaim.now", { volume_id: id }, { timeout: 600, done: "freed space handed back" })
        .then(function (r) {
          if (r === undefined) return;
          m.note = VX.gb(VX.asDict(r).reclaimed_bytes) + " handed back; the store frees it at the next upload";
          readInto(m, "volumes.reclaim", id);
          return VX.refresh();
        });
    }, { size: "sm", disabled: VX.busy(),
      title: "Trim the volume's filesystem now: every wholly free 4 MiB block becomes a delete at the next upload" });
    var flip = VX.btn(on ? "Switch off" : "Switch on", function () {
      return VX.run("volumes.reclaim.set", { volume_id: id, enabled: !on }, { timeout: 60 }).then(function (r) {
        if (r === undefined) return;
        m.details = VX.asDict(r);
        m.note = VX.str(m.details.applies);
        return VX.refresh();
      });
    }, { size: "sm", disabled: VX.busy(), title: on ? "Stop handing freed space back" : "Hand freed space back to the store" });
    var parts = [];
    if (m.details) {
      var last = VX.asDict(d.last_reclaim);
      parts.push(line((on ? "On" : "Off") + (d.default === true ? " (the default)" : "") + " · " +
        (iscsi ? "the computer that mounted this disk trims it; the target advertises UNMAP in 4 MiB units." :
          "the appliance trims its own filesystem.") +
        (VX.isEmpty(last) ? "" : " Last reclaim: " + VX.gb(last.bytes) + " at " + VX.localDate(last.at) + ".")));
      var running = VX.asDict(d.in_use).enabled;
      if (typeof running === "boolean" && running !== on) {
        parts.push(line("The appliance still runs with reclaim " + (running ? "on" : "off") + " until its next start.",
          "warn-text"));
      }
      var limits = VX.asList(d.limits);
      if (limits.length) {
        parts.push(VX.details("rc-limits-" + id, "Limits",
          limits.map(function (l) { return h("p.set-line.small.muted", VX.str(l)); })));
      }
    }
    return row("Space reclaim", [now, flip], parts, line(m.note, "muted"));
  }

  // Retention of daily checkpoints and snapshots.

  function retentionCost(d, days) {
    if (d.daily_change_bytes == null) return "";
    return "≈ " + VX.gb(VX.num(d.daily_change_bytes) * days);
  }

  function retentionRow(v) {
    var id = idOf(v);
    var m = modelOf("retention", id, function () { return { key: "", details: null, days: DEFAULT_RETENTION_DAYS }; });
    if (keyChanged(m, v, [VX.str(VX.asDict(v).retention_days)])) {
      m.details = null;
      readInto(m, "volumes.retention", id, function (d) {
        m.days = VX.num(d.days) > 0 ? VX.num(d.days) : DEFAULT_RETENTION_DAYS;
      });
    }
    var d = VX.asDict(m.details);
    var cost = h("span.cost", retentionCost(d, m.days));
    var days = VX.stepper({ after: "days", min: 7, max: 60, value: m.days, fk: "rt-days-" + id,
      onchange: function (n) {
        m.days = n;
        cost.textContent = retentionCost(d, n);
      } });
    // The cost follows every step of the field, before it is committed.
    days.querySelector("input").addEventListener("input", function (ev) {
      var n = Number(ev.target.value);
      if (Number.isInteger(n) && n >= 7 && n <= 60) cost.textContent = retentionCost(d, n);
    });
    var save = VX.btn("Save", function () {
      var n = m.days;
      return VX.run("volumes.retention.set", { volume_id: id, days: n },
        { timeout: 60, done: "kept for " + n + " days from now on" }).then(function (r) {
        if (r === undefined) return;
        m.details = VX.asDict(r);
        return VX.refresh();
      });
    }, { size: "sm", disabled: VX.busy() || !m.details, title: "Keep daily checkpoints and new snapshots for this many days" });
    return row("Keep daily checkpoints and snapshots", [cost, days, save],
      m.details ? line(VX.str(d.note) + (d.pending === true ? " Not in force yet: the hub has not taken it." : ""),
        "muted") : null);
  }

  // The column of a chosen volume, drawn by the Volumes board under its figures.
  VX.volumeSettings = function (v) {
    return h("div.settings", uploadState(v), keeplineBlock(v), compressionRow(v), timingRow(v), reclaimRow(v),
      retentionRow(v));
  };

  // The iSCSI card.

  function copyValue(text) {
    var t = VX.str(text);
    var cut = t.indexOf("  (");
    return cut < 0 ? t : t.slice(0, cut);
  }

  function iscsiModel(id) {
    return modelOf("iscsi", id, function () {
      return { details: null, logSecret: "", portal: "", shown: false, error: "", loaded: false };
    });
  }

  function loadISCSI(id, m) {
    m.loaded = true;
    VX.rpc("volumes.iscsi", { volume_id: id }, 60).then(function (r) {
      m.details = VX.asDict(r);
      m.error = "";
      m.portal = m.details.portal_is_set === true ? VX.str(m.details.portal) : "";
      backgroundRedraw();
      if (VX.str(m.details.chap_password)) return;
      return VX.get("volumes.iscsi.local", { volume_id: id }, 60).then(function (l) {
        if (l === undefined || l === null) return;
        m.logSecret = VX.str(VX.asDict(l).chap_password);
        backgroundRedraw();
      });
    }, function (e) {
      m.error = VX.errText(e);
      backgroundRedraw();
    });
  }

  function chapToast(on) {
    return on ? "CHAP is on again." : "CHAP is off: the target is open.";
  }

  // CHAP is applied to the running target: a change that fails is taken for a stopped appliance,
  // which is started before the change is made once more.
  function setCHAP(id, m, on) {
    return VX.get("volumes.iscsi.set", { volume_id: id, chap: on }, 90).then(function (r) {
      if (r !== undefined) {
        if (r !== null) m.details = VX.asDict(r);
        VX.toast(chapToast(on));
        return redraw();
      }
      VX.toast("Starting the appliance so the CHAP change can be applied…");
      return VX.run("appliance.deploy", { volume_id: id }, { timeout: 1800 }).then(function (d) {
        if (d === undefined) return;
        return VX.run("volumes.iscsi.set", { volume_id: id, chap: on }, { timeout: 90, done: chapToast(on) })
          .then(function (again) {
            if (again === undefined) return;
            if (again !== null) m.details = VX.asDict(again);
            return VX.refresh();
          });
      });
    });
  }

  function valueRow(label, value, extra) {
    return h("div.iscsi-row", h("span.iscsi-label", label), h("span.mono.selectable", value), extra);
  }

  function copyRow(label, value) {
    return valueRow(label, value, VX.btn("Copy", function () { VX.copy(copyValue(value)); }, { size: "sm" }));
  }

  function savePortal(id, m) {
    var portal = VX.str(m.portal).trim();
    return VX.run("volumes.iscsi.set", { volume_id: id, portal: portal }, { timeout: 60,
      done: portal ? "Portal saved. Other machines log in to " + portal + "." :
        "Portal cleared: the target is reached from this PC only." }).then(function (r) {
      if (r === undefined || r === null) return;
      m.details = VX.asDict(r);
      redraw();
    });
  }

  function commandBlock(key, title, lines, secret) {
    var text = VX.asList(lines).map(function (l) {
      var t = VX.str(l);
      return secret ? t.split("<CHAP secret>").join(secret) : t;
    }).join("\n");
    return VX.details(key, title, VX.code(text, { copy: false }),
      VX.btn("Copy all", function () { VX.copy(text); }, { size: "sm" }));
  }

  VX.iscsiCard = function (v) {
    var id = idOf(v);
    var m = iscsiModel(id);
    if (!m.loaded) loadISCSI(id, m);
    var head = [h("h2", "Connect over iSCSI"),
      h("p.set-line.small.muted", "This PC and other machines connect with an iSCSI initiator (on Windows: iSCSI Initiator, as an administrator)")];
    if (!m.details) {
      return VX.card(head, m.error ? h("p.error", { role: "alert" }, m.error) : VX.spinner());
    }
    var d = m.details;
    var chap = d.chap !== false;
    var fromLog = !VX.str(d.chap_password) && !!m.logSecret;
    var secret = VX.str(d.chap_password) || m.logSecret;
    var portal = VX.str(d.portal) + ":" + VX.str(d.port) + (d.portal_is_set === true ? "" : "  (this PC only)");
    var field = VX.input({ mono: true, width: 200, placeholder: "192.168.1.20", fk: "iscsi-portal-" + id,
      value: m.portal, label: "Portal for other machines",
      oninput: function (text) { m.portal = text; }, onenter: function () { savePortal(id, m); } });
    var commands = VX.asDict(d.commands);
    return VX.card(head,
      m.error ? h("p.error", { role: "alert" }, m.error) : null,
      copyRow("Target", VX.str(d.target)),
      copyRow("Portal", portal),
      copyRow("LUN", VX.str(d.lun)),
      VX.toggle({ checked: chap, label: "Require CHAP", fk: "iscsi-chap-" + id,
        onchange: function (on) { setCHAP(id, m, on); } }),
      chap ? h("p.set-line.small.muted", "Initiators log in with the user and secret below. Turn off for initiators without " +
        "CHAP (Proxmox's iSCSI dialog).") :
        h("p.set-line.small.error", "Off: an open target, no login. Anyone who can reach the portal can read and write this volume."),
      chap ? copyRow("CHAP user", VX.str(d.chap_user)) : null,
      chap ? (secret ? valueRow("CHAP secret", m.shown ? secret : SECRET_MASK, [
        VX.btn(m.shown ? "Hide" : "Show", function () { m.shown = !m.shown; redraw(); }, { size: "sm" }),
        VX.btn("Copy", function () { VX.copy(secret); }, { size: "sm" }),
        fromLog ? h("span.small.muted", "from the appliance's log") : null]) :
        valueRow("CHAP secret", "", h("span.small.warn-text",
          "only in the appliance's log; redeploy it to adopt an issued secret"))) : null,
      h("div.iscsi-row", h("span.iscsi-label", "Portal for other machines"), field,
        VX.btn("This PC's address", function () {
          return window.velx.lanAddress().then(function (address) {
            var a = VX.str(address).trim();
            if (!a) return VX.toast("This PC's network address could not be read.", { error: true });
            m.portal = a;
            redraw();
          }, VX.toastError);
        }, { size: "sm" }),
        VX.btn("Save", function () { savePortal(id, m); }, { kind: "primary", size: "sm" })),
      commandBlock("iscsi-linux-" + id, "Linux", commands.linux, fromLog ? secret : ""),
      commandBlock("iscsi-windows-" + id, "Windows (PowerShell as Administrator)", commands.windows,
        fromLog ? secret : ""),
      VX.asList(d.notes).map(function (n) { return h("p.set-line.small", VX.str(n)); }));
  };

  // Adds to VX: historyProgress, historyProgressNow, iscsiCard, segmentWidth, uploadStateText,
  //   volumeSettings.
})(window.VX = window.VX || {});
