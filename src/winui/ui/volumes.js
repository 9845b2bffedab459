// The Volumes board: the table of the account's volumes, the orphaned appliances and ready
// copies, and the chosen volume's section; in it the per-volume column (the upload state line,
// the Keepline block with its collapse-history row and history progress, and the rows of upload
// compression, upload timing, space reclaim and retention, each read from the control plane
// again whenever the volume's saved values change), the iSCSI card, and the two pickers New
// volume shares. Every sentence about collapse and write stops is the control plane's own.
(function (VX) {
  "use strict";

  var h = VX.h;

  VX.boards = VX.boards || {};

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

  // The pickers.

  VX.COMPRESSIONS = [["zstd", "zstd"], ["deflate", "deflate"], ["off", "off"]];
  VX.COMPRESSION_MAX = { zstd: 19, deflate: 9 };

  // Another algorithm keeps the level where it still means something: deflate has no level
  // above 9 (its default is 6), and zstd's default is 3.
  VX.chooseCompression = function (model, algorithm) {
    model.compression = algorithm;
    if (algorithm === "deflate" && model.level > 9) model.level = 6;
    if (algorithm === "zstd" && model.level === 6) model.level = 3;
    return model;
  };

  var COMPRESSION_NOTES = {
    off: "Blocks upload as they are.",
    zstd: "zstd 3 is the default: fast with a good ratio. Higher levels shrink the upload further and cost CPU on this computer.",
    deflate: "deflate is slower than zstd for a similar ratio; 6 is its default.",
  };

  VX.compressionPicker = function (model, fk, changed) {
    var max = VX.COMPRESSION_MAX[model.compression];
    return h("div.picker",
      VX.seg(VX.COMPRESSIONS, model.compression, function (algorithm) {
        VX.chooseCompression(model, algorithm);
        changed();
      }),
      max ? VX.stepper({ before: "level", min: 1, max: max, value: model.level, fk: fk + "-level",
        onchange: function (n) { model.level = n; changed(); } }) : null,
      VX.note(COMPRESSION_NOTES[model.compression] || ""));
  };

  VX.WRITEBACK_PROFILES = [["", "Default for the share type"], ["vm", "VM storage"], ["files", "File share"],
    ["database", "Database"], ["custom", "Custom"]];

  var WRITEBACK_NOTES = {
    "": "VM storage for iSCSI, File share for SMB and NFS. Writes land here at local speed; the upload waits while the volume is busy and catches up when it goes quiet.",
    vm: "Virtual disks, clones and big writes: uploads wait 30 s after a block's last write and 10 s of quiet, never more than 15 min.",
    database: "Frequent small writes: 5 s, 2 s, never more than 5 min.",
    files: "Office files and mixed use: 15 s, 5 s, never more than 10 min.",
    custom: "No write waits longer than the last figure; that bounds how far the offsite copy can fall behind.",
  };

  function clamp(n, lo, hi) {
    return Math.min(hi, Math.max(lo, VX.num(n)));
  }

  // The custom figures as the control plane takes them: quiet seconds 1..3600, idle seconds
  // 0..600, the longest wait in seconds from 1..1440 minutes.
  VX.writebackParams = function (id, model) {
    var p = { volume_id: id, profile: model.profile || "default" };
    if (model.profile !== "custom") return p;
    p.quiet_seconds = clamp(model.quiet, 1, 3600);
    p.idle_seconds = clamp(model.idle, 0, 600);
    p.max_age_seconds = clamp(model.minutes, 1, 1440) * 60;
    return p;
  };

  // The picker's figures from an answer of volumes.writeback.
  VX.writebackFrom = function (model, details) {
    var d = VX.asDict(details);
    model.profile = d.default === true ? "" : VX.str(d.profile);
    if (VX.optNum(d.quiet_seconds) !== null) model.quiet = VX.optNum(d.quiet_seconds);
    if (VX.optNum(d.idle_seconds) !== null) model.idle = VX.optNum(d.idle_seconds);
    if (VX.optNum(d.max_age_seconds) !== null) {
      model.minutes = Math.max(1, Math.trunc((VX.optNum(d.max_age_seconds) + 30) / 60));
    }
    return model;
  };

  VX.writebackPicker = function (model, fk, changed, creating) {
    var options = VX.WRITEBACK_PROFILES.filter(function (p) { return !creating || p[0] !== "custom"; });
    var list = VX.select({ fk: fk + "-profile", value: model.profile, options: options,
      onchange: function (value) { model.profile = value; changed(); } });
    list.style.width = "320px";
    list.setAttribute("aria-label", "Upload timing");
    var custom = model.profile === "custom" ? h("div.row",
      VX.stepper({ before: "quiet", after: "s", min: 1, max: 3600, value: model.quiet, fk: fk + "-quiet",
        onchange: function (n) { model.quiet = n; } }),
      VX.stepper({ before: "idle", after: "s", min: 0, max: 600, value: model.idle, fk: fk + "-idle",
        onchange: function (n) { model.idle = n; } }),
      VX.stepper({ before: "at most", after: "min", min: 1, max: 1440, value: model.minutes, fk: fk + "-max",
        onchange: function (n) { model.minutes = n; } })) : null;
    var note = Object.prototype.hasOwnProperty.call(WRITEBACK_NOTES, model.profile) ? WRITEBACK_NOTES[model.profile] : "";
    return h("div.picker", list, custom, VX.note(note));
  };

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

  // The Volumes board: the table of the account's volumes, the orphaned appliances and ready
  // copies when there are any, and the chosen volume's section with everything that can be done
  // to it from this computer.

  var VOLUMES_LIMITS = { deploy: 600, detach: 300, freeSpace: 4800, remove: 3900, orphan: 3900, promote: 600,
    discard: 300 };
  var NFS_TEXT = "An NFS volume is a drive through Windows' own Client for NFS, an optional Windows feature an " +
    "administrator switches on once (Mount says how when it is off). That client writes file names in this PC's " +
    "code page, not Unicode: keep names on an NFS volume to plain English letters and digits, or use an SMB " +
    "volume, which has no such limit.";

  // The board's own state: the search text, and the restore-point figures of the chosen volume.
  var vb = { search: "", points: { id: null, count: 0, text: "0", oldest: "", read: false } };
  VX.vb = vb;
  VX.onSignInChange(function () { vb.points = { id: null, count: 0, text: "0", oldest: "", read: false }; });

  function volumeList() { return VX.asList(VX.st.volumes).map(VX.asDict); }
  function nameOf(v) { return VX.str(VX.asDict(v).name); }
  // A name as drawn: its bidirectional controls written out, isolated from the text around it.
  function shownName(v) { return h("bdi", VX.bidiSafe(nameOf(v))); }
  function isSMB(v) { return shareType(v).indexOf("smb") >= 0; }
  function isNFS(v) { return !isSMB(v) && shareType(v).indexOf("nfs") >= 0; }
  // The Start button and the resize dialog take any type holding "iscsi" for iSCSI.
  function likeISCSI(v) { return shareType(v).indexOf("iscsi") >= 0; }
  function resizing(v) { return !VX.isEmpty(VX.resizeOf(v)); }
  function containerName(v) { return VX.str(VX.asDict(VX.asDict(v).appliance).container); }

  function mountEntry(v) {
    var want = nameOf(v).toLowerCase();
    return VX.asList(VX.st.mounts).map(VX.asDict).filter(function (m) {
      return VX.str(m.name).toLowerCase() === want;
    })[0] || null;
  }

  // The used space, and whether it counts blocks written (an iSCSI disk's file system lives on
  // the computer that mounts it).
  VX.usedSpace = function (v) {
    var s = VX.asDict(statusOf(v));
    var usage = VX.asDict(s.usage);
    var bytes = VX.num(usage.used_bytes) > 0 ? VX.num(usage.used_bytes) :
      VX.num(VX.asDict(VX.asDict(s.sync).local).FS_USED_BYTES);
    return { bytes: bytes, blocks: usage.source === "blocks" };
  };

  VX.resizeSentence = function (r) {
    r = VX.asDict(r);
    if (VX.str(r.text)) return VX.str(r.text);
    return VX.str(r.phase) ? "Resizing: " + VX.str(r.phase) : "Resizing…";
  };

  VX.resizeBanner = function (r) {
    r = VX.asDict(r);
    var total = VX.num(r.total);
    var index = Math.min(VX.num(r.index), total);
    return h("div.resize-banner",
      h("div.row", h("b.warn-text", "Resizing"), total > 0 ? [h("div.resize-bar", VX.bar(index / total)),
        h("span.small", "step " + index + " of " + total)] : null),
      h("p.set-line.small", VX.resizeSentence(r)));
  };

  function toneClass(tone) {
    return tone === "ok" ? "ok-text" : tone === "warn" ? "warn-text" : tone === "muted" ? "muted" : "heading-text";
  }

  function chosenVolume() {
    var list = volumeList();
    var id = VX.st.selectedVolume;
    var v = id == null ? null : VX.volumeByID(id);
    if (!v) {
      v = list[0] || null;
      VX.st.selectedVolume = v ? VX.num(v.id) : null;
    }
    return v;
  }

  function choose(v) {
    VX.st.selectedVolume = VX.num(v.id);
    redraw();
  }

  // The chosen volume's restore points of the last 24 hours, read once each time another
  // volume is chosen.
  function readPoints(id) {
    var p = vb.points;
    if (p.id === id) return;
    vb.points = p = { id: id, count: 0, text: "0", oldest: "", read: false };
    VX.restorePointsResult(id, "24h").then(function (r) {
      if (vb.points !== p || VX.st.selectedVolume !== id) return;
      var real = !r.listing && r.error === undefined;
      if (real) VX.st.pointsCache[id] = r.points;
      p.count = r.points.length;
      p.text = r.points.length ? VX.pointsCountText(r.points) : "0";
      p.oldest = r.points.length ? VX.shortDate(VX.asDict(r.points[0]).timestamp) : "";
      p.read = real;
      backgroundRedraw();
    });
  }

  function encryptionText(v) {
    if (VX.asDict(v).encryption !== "customer") return "Off";
    var k = VX.keyState(v);
    if (k === null) return "On";
    return k.exists ? "On · key here" : "On · key elsewhere";
  }

  function onThisPC(v) {
    var busy = VX.st.mounting[VX.num(v.id)];
    if (busy === "starting") return "starting…";
    if (busy === "mounting") return "mounting…";
    var point = VX.mountOf(nameOf(v));
    if (point) return VX.str(point);
    return isSMB(v) ? "not mounted" : "on the network";
  }

  function usedCell(v) {
    var used = VX.usedSpace(v);
    var size = " / " + VX.gb(VX.asDict(v).size_bytes);
    if (used.bytes === 0) return "—" + size;
    if (!used.blocks) return VX.gb(used.bytes) + size;
    return h("span", { title: "Blocks written to this volume; its filesystem is on the computer that mounts the iSCSI disk" },
      "≈ " + VX.gb(used.bytes) + size);
  }

  function tableRows(v, chosen) {
    var id = VX.num(v.id);
    var pick = function () { choose(v); };
    var app = VX.applianceState(v);
    var off = VX.offsiteState(v);
    var row = h("tr" + (chosen ? ".selected" : ""), {
      tabindex: 0,
      "aria-selected": chosen ? "true" : "false",
      dataset: { fk: "vol-row-" + id },
      onclick: pick,
      onkeydown: function (ev) {
        if (ev.key !== "Enter" && ev.key !== " ") return;
        ev.preventDefault();
        pick();
      },
    },
    h("td.name-cell", h("b.cut", { title: VX.bidiSafe(nameOf(v)) }, shownName(v))),
    h("td", h("span.tag", shareType(v).toUpperCase())),
    h("td.mono", onThisPC(v)),
    h("td", usedCell(v)),
    h("td", h("span.dot-line", h("span.dot." + (app.tone || "plain"), { "aria-hidden": "true" }),
      h("span." + toneClass(app.tone), app.label))),
    h("td", encryptionText(v)),
    h("td", resizing(v) ? h("span.warn-text", "resizing") : h("span." + toneClass(off.tone), off.label)));
    if (!resizing(v)) return [row];
    return [row, h("tr.resize-row", { onclick: pick }, h("td", { colspan: 7 }, VX.resizeBanner(VX.resizeOf(v))))];
  }

  function newVolumeButton() {
    return VX.btn("+ New volume", function () { VX.newVolume(); }, { kind: "primary" });
  }

  function orphansCard() {
    var orphans = VX.asList(VX.st.orphans).map(VX.asDict);
    if (!orphans.length) return null;
    return VX.card(h("h2", "Appliances with no volume in this account"),
      h("p.set-line.small.muted", "Left behind by a delete from the dashboard, the CLI, another computer or an older " +
        "app (or another account's). They keep their ports, so a new volume given one of them cannot start. Remove " +
        "stops each patiently: its last writes reach the vault first."),
      orphans.map(function (o) {
        var container = VX.str(o.container);
        return h("div.list-row", h("span.mono", container),
          h("span.small.muted.grow", VX.str(o.status) + (VX.str(o.ports) ? " · " + VX.str(o.ports) : "")),
          VX.btn("Remove", function () { removeOrphan(container); }, { kind: "danger", size: "sm", disabled: VX.busy() }));
      }));
  }

  function removeOrphan(container) {
    return VX.confirm("Remove " + container + "?", "Its volume is not in this account. The appliance is stopped " +
      "patiently (its last writes reach the vault) and removed from this PC; its cached state stays.",
    { verb: "Remove", destructive: true }).then(function (yes) {
      if (!yes) return;
      VX.toast("Stopping " + container + "…");
      return VX.run("appliance.remove", { container: container },
        { timeout: VOLUMES_LIMITS.orphan, done: container + " removed" }).then(function () { return VX.refresh(); });
    });
  }

  VX.promoteCopy = function (copy, after) {
    copy = VX.asDict(copy);
    var name = VX.str(copy.name);
    return VX.prompt("Make " + name + " a volume?", "It becomes an ordinary volume with its own history from now " +
      "on. Click Mount on it afterwards to start it on this PC.",
    { label: "Name of the new volume", initial: name, verb: "Create volume" }).then(function (newName) {
      if (!newName) return;
      return VX.run("recovery.promote", { recovery_id: copy.id, new_name: newName }, { timeout: VOLUMES_LIMITS.promote,
        done: newName + " is a volume now; click Mount to start it on this PC." }).then(function (r) {
        if (r === undefined) return;
        return VX.refresh().then(function () {
          var id = VX.asDict(r).id;
          if (id != null && id !== "") VX.st.selectedVolume = VX.num(id);
          if (after) return after();
        }).then(redraw);
      });
    });
  };

  VX.discardCopy = function (copy, after) {
    copy = VX.asDict(copy);
    var name = VX.str(copy.name);
    return VX.confirm("Discard " + name + "?", "The copy is deleted. The original volume and its history are " +
      "untouched.", { verb: "Discard", destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("recovery.delete", { recovery_id: copy.id }, { timeout: VOLUMES_LIMITS.discard, done: "discarded" })
        .then(function () { return after ? after() : VX.refresh(); });
    });
  };

  function copiesCard() {
    var copies = VX.asList(VX.st.readyCopies).map(VX.asDict);
    if (!copies.length) return null;
    return VX.card(h("h2", "Copies ready to become volumes"), copies.map(function (c) {
      var when = c.rewind_to == null || c.rewind_to === "" ? "at a chosen moment" : VX.longDate(c.rewind_to);
      return h("div.list-row", h("div", h("b", VX.str(c.name)),
        h("div.small.muted", VX.str(c.source_name) + " as it was " + when + " · fully copied")),
      VX.btn("Make it a volume", function () { VX.promoteCopy(c); }, { kind: "primary", size: "sm", disabled: VX.busy() }),
      VX.btn("Discard", function () { VX.discardCopy(c); }, { kind: "danger", size: "sm", disabled: VX.busy() }));
    }));
  }

  // The resize dialog.
  function resizeDialog(v) {
    var id = VX.num(v.id);
    var name = nameOf(v);
    var now = Math.trunc(VX.num(v.size_bytes) / VX.GIB);
    var iscsi = likeISCSI(v);
    var text = iscsi ? "Now " + now + " GB. Whole GB only. Growing extends the drive on this PC. Before shrinking, " +
      "shrink the partition on the disk first: a disk cut shorter than its partition loses the drive." :
      "Now " + now + " GB. Whole GB only; the filesystem follows.";
    // A text field, so whatever is typed reaches the check below and is refused in words.
    return VX.prompt("Resize " + name, text, { label: "New size (GB)", initial: now, mono: true,
      verb: "Resize" }).then(function (typed) {
      if (typed === null) return;
      if (!/^\d+$/.test(typed) || Number(typed) < 1) return VX.toast("Whole GB only.", { error: true });
      var n = Number(typed);
      if (n === now) return;
      var grow = n > now;
      var ask = iscsi && !grow ? VX.confirm("Shrink " + name + " to " + n + " GB?", name + " is a disk. Everything " +
        "on it beyond " + n + " GB is cut off, and a partition that reaches further is lost with what it holds. On " +
        "the computer that uses it, the partition must already be smaller than " + n + " GB (Windows: Disk " +
        "Management, Shrink Volume). Vellumix checks this for a drive on this PC; it cannot see a disk used from " +
        "another computer.", { verb: "Shrink to " + n + " GB", destructive: true }) : Promise.resolve(true);
      return ask.then(function (yes) {
        if (yes) return VX.resizeVolume(id, name, n, grow);
      });
    });
  }

  function startButton(v, app) {
    if (!app.stoppedHere) return null;
    var id = VX.num(v.id);
    var name = nameOf(v);
    return VX.btn("Start", function () {
      if (isSMB(v) || likeISCSI(v)) return VX.deployAndMount(id, name);
      VX.toast("Starting the appliance for " + name + "…");
      return VX.run("appliance.deploy", { volume_id: id }, { timeout: VOLUMES_LIMITS.deploy,
        done: "appliance for " + name + " started" }).then(function () { return VX.refresh(); });
    }, { size: "sm", disabled: VX.busy() || !!VX.st.mounting[id] });
  }

  // Move here: the key is asked first when it is not known to be here, so nothing is retired on
  // the other computer for a volume this PC could not read.
  function moveHere(v) {
    var id = VX.num(v.id);
    var name = nameOf(v);
    return VX.confirm("Move " + name + " to this PC?", "The appliance on the other computer uploads what it still " +
      "holds, stops and is retired; then " + name + " is served from this PC. Keep that computer awake until this " +
      "finishes. If it does not answer, it is disconnected as it is, and what its write cache still held stays there.",
    { verb: "Move here" }).then(function (yes) {
      if (!yes) return;
      var key = VX.keyState(v);
      var needKey = v.encryption === "customer" && !(key && key.exists);
      var ready = needKey ? VX.supplyKey(id, name) : Promise.resolve(true);
      return ready.then(function (ok) {
        if (ok) return VX.deployAndMount(id, name, { move: true });
      });
    });
  }

  function headButtons(v, app) {
    var id = VX.num(v.id);
    var name = nameOf(v);
    var busy = VX.busy();
    var starting = VX.st.mounting[id];
    var resize = resizing(v);
    var iscsi = isISCSI(v);
    var point = VX.mountOf(name);
    var buttons = [startButton(v, app)];
    if (VX.canMoveHere(v)) {
      buttons.push(VX.btn("Move here", function () { moveHere(v); }, { size: "sm", disabled: busy || !!starting || resize,
        title: resize ? name + " is being resized: it can be moved once the resize finishes" :
          "Bring " + name + " to this PC from the computer that serves it now" }));
    }
    if (point) {
      if (!iscsi) {
        buttons.push(VX.btn("Open in Explorer", function () {
          return window.velx.openPath(VX.str(point)).catch(VX.toastError);
        }, { size: "sm" }));
      }
      buttons.push(VX.btn(iscsi ? "Disconnect" : "Unmount", function () {
        return VX.run("mount.detach", { volume_id: id, name: name }, { timeout: VOLUMES_LIMITS.detach,
          done: (iscsi ? "disconnected " : "unmounted ") + name }).then(function () { return VX.refresh(); });
      }, { size: "sm", disabled: busy }));
    } else {
      var label = iscsi ? "Connect" : "Mount";
      if (starting === "starting") label = "Starting…";
      if (starting === "mounting") label = iscsi ? "Connecting…" : "Mounting…";
      buttons.push(VX.btn(label, function () { VX.deployAndMount(id, name); }, { size: "sm",
        disabled: busy || !!starting || resize,
        title: resize ? name + " is being resized: it is offline until the resize finishes, then Mount works again" : null }));
    }
    buttons.push(VX.btn("Resize", function () { resizeDialog(v); }, { size: "sm", disabled: resize,
      title: resize ? "A resize of " + name + " is already running" : null }));
    buttons.push(VX.btn("Free up space", function () { freeUpSpace(v); }, { size: "sm", disabled: resize || busy,
      title: "Uploads everything, then the appliance restarts without its write cache (the share is away for about a minute)" }));
    buttons.push(VX.btn("Driftglass", function () {
      VX.st.selectedVolume = id;
      VX.go("timetravel");
    }, { kind: "primary", size: "sm" }));
    return buttons;
  }

  function freeUpSpace(v) {
    var id = VX.num(v.id);
    var name = nameOf(v);
    return VX.confirm("Free up space on this PC?", "The volume is uploaded in full, its appliance restarts without " +
      "its write cache (the share is away for about a minute), and every read comes from the vault until it is " +
      "cached again. New writes land in the cache as before.", { verb: "Free up space" }).then(function (yes) {
      if (!yes) return;
      VX.toast("Freeing up space: uploading what " + name + " still holds…");
      return VX.run("volumes.free_space", { volume_id: id }, { timeout: VOLUMES_LIMITS.freeSpace,
        done: name + ": its cache was given back to this PC" }).then(function () { return VX.refresh(); });
    });
  }

  function writeStop(v) {
    var ws = VX.asDict(VX.asDict(statusOf(v)).write_stop);
    if (!VX.str(ws.message)) return null;
    return h("p.set-line", h("b.warn-text", ws.state === "pending_on" ? "Read-only soon" : "Read-only"), " ",
      VX.str(ws.message));
  }

  function cacheText(app) {
    var size = VX.num(app.cache_bytes);
    if (size <= 0) return "—";
    if (typeof app.cache_used_bytes !== "number") return "up to " + VX.gb(size);
    var used = VX.num(app.cache_used_bytes);
    var usedText = used < VX.GIB ? Math.trunc(used / 1048576) + " MB" : VX.gb(used);
    return usedText + " of " + VX.gb(size);
  }

  function figures(v) {
    var p = vb.points;
    var s = statusOf(v);
    var app = VX.asDict(VX.asDict(s).appliance);
    var pending = VX.num(app.pending_bytes);
    return h("div.figures",
      VX.stat("Restore points (24 h)", p.read ? p.text : "…"),
      VX.stat("Oldest point (24 h)", p.oldest || (p.read ? "none" : "…")),
      VX.stat("Local cache", cacheText(app)),
      VX.stat("Waiting to upload", s === undefined ? "…" : pending > 0 ? VX.gb(pending) : "0 B"));
  }

  function mountLine(v) {
    var m = mountEntry(v);
    var point = m ? VX.str(m.mountpoint) : "";
    if (isISCSI(v)) {
      if (!point) return h("p.set-line.mount-line.muted", "A disk in Disk Management (when connected)");
      var shown = point.indexOf("\\\\.\\") === 0 ? point.slice(4) : point;
      var letters = VX.asList(m.letters).map(VX.str);
      return h("p.set-line.mount-line.mono.selectable", shown + (letters.length ? "   " + letters.join(" ") : ""));
    }
    return h("div.row.mount-line", point ? h("span.mono.selectable", point + (VX.str(m.source) ? "   " + VX.str(m.source) : "")) :
      h("span.muted", "A drive letter in Explorer (when mounted)"),
    VX.btn("Copy", function () { VX.copy(point); }, { size: "sm", disabled: !point }));
  }

  function keyBlock(v) {
    if (VX.asDict(v).encryption !== "customer") return null;
    var id = VX.num(v.id);
    var k = VX.keyState(v);
    var here = !!(k && k.exists);
    var owner = VX.keyOwner(v);
    var title = "Encrypted with a key only you hold" + (k === null ? "" : here ? " · key on this PC" : " · key is NOT on this PC");
    var copyOf = VX.str(v.key_volume) && owner !== nameOf(v) ?
      " (the key of " + owner + ", which this copy was made from)" : "";
    return h("div.key-block." + (here ? "ok" : "warn"),
      h("b", title),
      h("p.set-line", h("span.mono.selectable", VX.keyPathText(v)), copyOf +
        " · back it up somewhere that is not this PC; without it nobody can read this volume, Vellumix included."),
      h("div.row", here ? [
        VX.btn("Reveal", function () { return window.velx.revealPath(VX.keyPathText(v)).catch(VX.toastError); }, { size: "sm" }),
        VX.btn("Copy key", function () {
          return window.velx.copyKey(owner).then(function () { VX.toast("Key copied."); }, VX.toastError);
        }, { size: "sm" }),
      ] : VX.btn("Paste key…", function () {
        return VX.supplyKey(id, nameOf(v)).then(function (saved) { if (saved) return VX.refresh(); });
      }, { size: "sm" })));
  }

  function deleteVolume(v) {
    var id = VX.num(v.id);
    var name = nameOf(v);
    return VX.confirm("Delete " + name + "?", "The volume is unmounted and its appliance removed from this PC. Its " +
      "data and history stay recoverable for 30 days, then are destroyed.", { verb: "Delete", destructive: true })
      .then(function (yes) {
        if (!yes) return;
        VX.toast("Deleting " + name + ": unmounting, then stopping its appliance once its last writes reach the vault…");
        return VX.run("volumes.remove", { volume_id: id }, { timeout: VOLUMES_LIMITS.remove,
          done: "deleted " + name + "; its appliance is removed from this PC" }).then(function () {
          VX.st.selectedVolume = null;
          return VX.refresh();
        });
      });
  }

  function section(v) {
    var app = VX.applianceState(v);
    var off = VX.offsiteState(v);
    var resize = resizing(v);
    return VX.card(
      h("div.row.vol-head", h("span.vol-name", shownName(v)),
        off.label.indexOf("100%") === 0 ? VX.pill("Protected") : VX.pill(off.label, "warn"),
        VX.pill("appliance " + app.label, app.tone === "ok" ? "ok" : app.tone === "warn" ? "warn" : "plain"),
        h("span.grow"), headButtons(v, app)),
      resize ? VX.resizeBanner(VX.resizeOf(v)) : null,
      VX.silentElsewhere(v) ? h("p.set-line.warn-text", VX.silentElsewhereText(v)) : null,
      writeStop(v),
      figures(v),
      VX.volumeSettings(v),
      isISCSI(v) ? VX.iscsiCard(v) : isNFS(v) ? h("p.set-line.small", NFS_TEXT) : null,
      mountLine(v),
      keyBlock(v),
      h("div.row.vol-foot", h("span.small.muted", "Deleting keeps locked history until its retention ends."),
        h("span.grow"), VX.btn("Delete volume…", function () { deleteVolume(v); }, { kind: "danger", size: "sm" })));
  }

  function volumesBoard() {
    var list = volumeList();
    var chosen = chosenVolume();
    if (chosen) readPoints(VX.num(chosen.id));
    var search = VX.input({ placeholder: "Search volumes", width: 220, fk: "vol-search", value: vb.search,
      oninput: function (text, composing) {
        vb.search = text;
        if (!composing) redraw();
      } });
    // No list read in this sign-in and the last read failed: its error, not an empty account.
    var unread = !list.length && !VX.st.volumesRead && VX.st.volumesError ? VX.st.volumesError : "";
    var head = h("div.row.board-head",
      h("div", h("h1", "Volumes"), h("p.lead", list.length ? VX.plural(list.length, "volume") + " · " +
        (VX.allSynced() ? "all protected" : "uploading") : unread ? "The volumes could not be read" : "No volumes yet")),
      h("span.grow"), search, newVolumeButton());
    if (unread) return h("div.board", head, h("p.alert.selectable", { role: "alert" }, unread));
    if (!list.length) {
      return h("div.board", head, VX.card(h("p.set-line", "A volume is a drive on this PC whose every second is kept offsite."),
        h("div.row", newVolumeButton())));
    }
    var needle = vb.search.toLowerCase();
    var shown = list.filter(function (v) { return nameOf(v).toLowerCase().indexOf(needle) >= 0; });
    var chosenID = VX.num(chosen.id);
    var table = h("div.table-frame", h("table.table",
      h("thead", h("tr", ["Name", "Protocol", "On this PC", "Used / size", "Appliance", "Encryption", "Offsite"]
        .map(function (c) { return h("th", c); }))),
      h("tbody", shown.map(function (v) { return tableRows(v, VX.num(v.id) === chosenID); }))));
    return h("div.board", head, table, orphansCard(), copiesCard(), section(chosen));
  }

  VX.boards.volumes = { render: volumesBoard };
})(window.VX = window.VX || {});
