// Driftglass: the point-in-time board, in the dark style. The user picks a volume and a past
// second on a logarithmic timeline of 90 days and opens that second read-only as a view, or
// prepares a writable copy of it; the board lists the volume's views, its copies in the making,
// its pinned and deleted snapshots and its restore points.
// Takes from VX: ago, asDict, asList, btn, busy, card, confirm, discardCopy, get, h, isoSeconds, longDate,
//   num, parseDate, pointsCountText, pointsKept, pointsProtected, promoteCopy, prompt, protectedLabel,
//   refresh, render, restorePointsResult, run, select, shortDate, st, str, svg, toast, toastError,
//   toLocalInput.
(function (VX) {
  "use strict";

  var h = VX.h;

  VX.boards = VX.boards || {};

  var HOUR_MS = 3600000;
  var RELIST_MS = 10000;
  var LAST_POINTS = 12;
  // The pinned points' dot: the scheme's orange where it has one.
  var ORANGE = "var(--orange, #cb4b16)";

  VX.WINDOWS = [["24h", "Last 24 hours"], ["7d", "Last 7 days"], ["30d", "Last 30 days"], ["all", "All history"]];
  VX.SPAN = 7776000;

  VX.tt = { volumeID: null, at: Date.now() - HOUR_MS, points: [], views: [], recoveries: [], deleted: [],
    loadedFor: null, since: "24h", pointsNote: "", pointsFailed: false, gen: 0 };
  var tt = VX.tt;

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }

  VX.windowLabel = function (key) {
    var w = VX.WINDOWS.filter(function (x) { return x[0] === key; })[0];
    return w ? w[1].toLowerCase() : VX.str(key);
  };

  VX.kindLabel = function (p) {
    p = VX.asDict(p);
    var kind = VX.str(p.kind);
    var words = kind === "user" ? "Marked by you" : kind === "system" ? "Daily checkpoint" : kind;
    return VX.str(p.label) ? words + " · " + VX.str(p.label) : words;
  };

  VX.keptLabel = function (p) {
    p = VX.asDict(p);
    if (p.kind !== "user" && p.kind !== "system") return "";
    if (VX.str(p.kept_until)) return "kept until " + VX.shortDate(p.kept_until);
    return p.kind === "user" ? "kept for good" : "";
  };

  function pinned(p) {
    var kind = VX.str(VX.asDict(p).kind);
    return kind !== "" && kind !== "policy";
  }

  // The timeline: a moment's place from 0 (90 days ago, the left edge) to 1 (now, the right edge)
  // on a logarithmic scale of its age in seconds, and back.
  var LOG_SPAN = Math.log(VX.SPAN);

  VX.timelinePosition = function (atMs, nowMs) {
    var age = Math.max(1, (nowMs - atMs) / 1000);
    return 1 - Math.min(1, Math.max(0, Math.log(age) / LOG_SPAN));
  };

  VX.timelineMoment = function (position, nowMs) {
    var f = Math.min(1, Math.max(0, 1 - position));
    return nowMs - Math.exp(f * LOG_SPAN) * 1000;
  };

  function volumes() { return VX.asList(VX.st.volumes).map(VX.asDict); }

  function shownVolume() {
    var list = volumes();
    var find = function (id) {
      if (id == null) return null;
      return list.filter(function (v) { return VX.num(v.id) === VX.num(id); })[0] || null;
    };
    return (tt.volumeID != null ? find(tt.volumeID) : find(VX.st.selectedVolume)) || list[0] || null;
  }

  function pointTime(p) {
    var d = VX.parseDate(VX.asDict(p).timestamp);
    return d ? d.getTime() : null;
  }

  // The four reads of a volume's lists, each used only while the same volume and window are shown.
  function load(v) {
    var id = VX.num(v.id);
    var since = tt.since;
    var gen = ++tt.gen;
    tt.loadedFor = id;
    tt.points = since === "24h" ? VX.asList(VX.st.pointsCache[id]).slice() : [];
    var current = function () { return tt.gen === gen; };
    VX.restorePointsResult(id, since).then(function (r) {
      var real = !r.listing && r.error === undefined;
      if (since === "24h" && real) VX.st.pointsCache[id] = r.points;
      if (!current()) return;
      tt.points = r.points;
      tt.pointsFailed = r.error !== undefined;
      tt.pointsNote = r.listing ? r.note || "Listing the restore points." : r.error || "";
      if (r.listing) {
        setTimeout(function () {
          var shown = shownVolume();
          if (current() && shown && VX.num(shown.id) === id && tt.since === since) load(shown);
        }, RELIST_MS);
      }
      backgroundRedraw();
    });
    VX.get("volumes.views", { volume_id: id }, 60).then(function (r) {
      if (r === undefined || !current()) return;
      var list = VX.asList(VX.asDict(r).views);
      tt.views = list.length === 0 && Array.isArray(r) ? r : list;
      backgroundRedraw();
    });
    VX.get("recoveries.list_for_volume", { volume_id: id }, 60).then(function (r) {
      if (r === undefined || !current()) return;
      tt.recoveries = VX.asList(VX.asDict(r).recoveries);
      backgroundRedraw();
    });
    VX.get("volumes.snapshots.list", { volume_id: id }, 60).then(function (r) {
      if (r === undefined || !current()) return;
      tt.deleted = VX.asList(VX.asDict(r).deleted);
      backgroundRedraw();
    });
  }

  function reload() {
    var v = shownVolume();
    if (v) load(v);
  }

  function moment() { return new Date(tt.at); }

  // Actions.

  VX.openView = function (v, at, name) {
    var id = VX.num(v.id);
    var params = { volume_id: id, timestamp: VX.isoSeconds(new Date(at)) };
    if (name) params.name = name;
    VX.toast("Opening " + VX.str(v.name) + " as it was at " + VX.longDate(new Date(at)) + "…");
    return VX.run("views.open", params, { timeout: 600 }).then(function (r) {
      if (r === undefined) return;
      r = VX.asDict(r);
      VX.toast(r.mounted === true ? "The view is mounted at " + VX.str(r.mountpoint) + " (read-only)." :
        VX.str(r.note) || "The view is open.");
    }).then(function () { return VX.refresh(); }).then(reload);
  };

  VX.copyName = function (v, at) {
    return VX.str(VX.asDict(v).name) + "-" + VX.isoSeconds(new Date(at)).replace(/\D/g, "").slice(0, 12);
  };

  VX.newVolumeFrom = function (v, at) {
    var id = VX.num(v.id);
    var when = VX.longDate(new Date(at));
    return VX.prompt("New volume from " + when + "?", "A writable copy of " + VX.str(v.name) + " as it was at that " +
      "second is prepared (a full copy, which takes a while for a large volume); when it is ready, one click makes " +
      "it a volume. The original is untouched.", { label: "Name of the copy", initial: VX.copyName(v, at),
      verb: "Prepare" }).then(function (name) {
      if (!name) return;
      return VX.run("restore.start", { volume_id: id, timestamp: VX.isoSeconds(new Date(at)), recovery_name: name },
        { timeout: 600, done: "Preparing " + name + ". Watch it under New volumes in the making on this board; when " +
          "it is fully copied, Make it a volume (also offered on the Volumes board)." }).then(reload, reload);
    });
  };

  // What was made from a snapshot's second: copies whose rewind_to and open views whose
  // point_in_time read as the same second.
  function madeFrom(p) {
    var when = VX.longDate(VX.asDict(p).timestamp);
    var copies = VX.asList(tt.recoveries).map(VX.asDict).filter(function (c) {
      return c.rewind_to != null && VX.longDate(c.rewind_to) === when;
    });
    var views = VX.asList(tt.views).map(VX.asDict).filter(function (w) {
      return w.open === true && w.point_in_time != null && VX.longDate(w.point_in_time) === when;
    });
    return copies.concat(views).map(function (x) { return VX.str(x.name); });
  }

  VX.deleteSnapshot = function (v, p) {
    var id = VX.num(v.id);
    p = VX.asDict(p);
    var label = VX.str(p.label);
    var made = madeFrom(p);
    var body = "It cannot be opened or restored from afterwards. Its data goes when its lock ends." +
      (made.length ? " " + made.join(", ") + ", made from it, keeps what it needs." : "");
    return VX.confirm((label ? "Delete snapshot " + label + " of " : "Delete the snapshot of ") + VX.str(v.name) +
      " from " + VX.longDate(p.timestamp) + "?", body, { verb: "Delete", destructive: true }).then(function (yes) {
      if (!yes) return;
      var stamp = VX.isoSeconds(VX.parseDate(p.timestamp));
      return VX.run("volumes.snapshots.delete", { volume_id: id, timestamp: stamp }, { timeout: 120 }).then(function (r) {
        if (r === undefined) return;
        VX.toast("Deleted. Its data is held until " + VX.shortDate(VX.asDict(r).held_until) + ".");
        tt.points = tt.points.filter(function (q) {
          q = VX.asDict(q);
          return !(VX.str(q.timestamp) === VX.str(p.timestamp) && q.kind === "user");
        });
        delete VX.st.pointsCache[id];
        redraw();
        reload();
      });
    });
  };

  // Drawing.

  var MARKS = [[30 * 86400, "30 d"], [7 * 86400, "7 d"], [86400, "1 d"], [3600, "1 h"], [60, "1 min"]];

  function timeline(v, parts) {
    var now = Date.now();
    var x = function (ms) { return (VX.timelinePosition(ms, now) * 1000).toFixed(1); };
    var strokes = tt.points.map(pointTime).filter(function (t) { return t !== null; }).map(function (t) {
      return VX.svg("line", { x1: x(t), x2: x(t), y1: 14, y2: 58, stroke: "#2aa198", "stroke-opacity": 0.75,
        "stroke-width": 1.5, "vector-effect": "non-scaling-stroke" });
    });
    var grid = MARKS.map(function (m) {
      return VX.svg("line", { class: "tl-grid", x1: x(now - m[0] * 1000), x2: x(now - m[0] * 1000), y1: 0, y2: 72,
        "vector-effect": "non-scaling-stroke" });
    });
    var marker = VX.svg("line", { class: "tl-marker", x1: x(tt.at), x2: x(tt.at), y1: 4, y2: 68,
      "vector-effect": "non-scaling-stroke" });
    var labels = MARKS.map(function (m) {
      return h("span.tl-label", { style: "left: " + (VX.timelinePosition(now - m[0] * 1000, now) * 100).toFixed(1) + "%" },
        m[1]);
    });
    var track = h("div.tl-track", {
      role: "slider",
      tabindex: 0,
      "aria-label": "The moment to view",
      "aria-valuemin": 0,
      "aria-valuemax": 1000,
      "aria-valuenow": Math.round(VX.timelinePosition(tt.at, now) * 1000),
      "aria-valuetext": VX.longDate(new Date(tt.at)),
      dataset: { fk: "tt-track" },
    },
    VX.svg("svg", { class: "tl-svg", viewBox: "0 0 1000 72", preserveAspectRatio: "none", "aria-hidden": "true" },
      grid, strokes, marker),
    labels, h("span.tl-now", "now"));
    var dragging = false;
    var follow = function (ev) {
      var box = track.getBoundingClientRect();
      var pos = box.width > 0 ? (ev.clientX - box.left) / box.width : 1;
      tt.at = VX.timelineMoment(pos, Date.now());
      marker.setAttribute("x1", x(tt.at));
      marker.setAttribute("x2", x(tt.at));
      parts.moved();
    };
    track.addEventListener("pointerdown", function (ev) {
      dragging = true;
      if (track.setPointerCapture) track.setPointerCapture(ev.pointerId);
      follow(ev);
    });
    track.addEventListener("pointermove", function (ev) { if (dragging) follow(ev); });
    var end = function () {
      if (!dragging) return;
      dragging = false;
      redraw();
    };
    track.addEventListener("pointerup", end);
    track.addEventListener("pointercancel", end);
    track.addEventListener("keydown", function (ev) {
      if (ev.key !== "ArrowLeft" && ev.key !== "ArrowRight") return;
      ev.preventDefault();
      var times = tt.points.map(pointTime).filter(function (t) { return t !== null; });
      var next = null;
      times.forEach(function (t) {
        if (ev.key === "ArrowLeft" && t < tt.at && (next === null || t > next)) next = t;
        if (ev.key === "ArrowRight" && t > tt.at && (next === null || t < next)) next = t;
      });
      if (next === null) return;
      tt.at = next;
      redraw();
    });
    return track;
  }

  function openButton(v, p) {
    var t = pointTime(p);
    return VX.btn("Open", function () { VX.openView(v, t); }, { size: "sm", disabled: VX.busy() || t === null });
  }

  function viewDrive(v, w) {
    var want = (VX.str(v.name) + "-view-" + VX.str(w.name)).toLowerCase();
    var m = VX.asList(VX.st.mounts).map(VX.asDict).filter(function (x) { return VX.str(x.name).toLowerCase() === want; })[0];
    return m ? VX.str(m.mountpoint) : "";
  }

  function viewsCard(v) {
    var id = VX.num(v.id);
    var busy = VX.busy();
    var views = VX.asList(tt.views).map(VX.asDict);
    var closed = views.filter(function (w) { return w.open !== true; });
    var copies = VX.asList(tt.recoveries).map(VX.asDict);
    var rows = views.map(function (w) {
      var name = VX.str(w.name);
      var drive = viewDrive(v, w);
      var open = w.open === true;
      var buttons = [];
      if (drive) {
        buttons.push(VX.btn("Open in Explorer", function () {
          return window.velx.openPath(drive).catch(VX.toastError);
        }, { size: "sm" }));
      }
      if (open && !drive) {
        buttons.push(VX.btn("Mount", function () {
          return VX.run("mount.attach", { volume_id: id, view: name }, { timeout: 300, done: "view " + name + " mounted" })
            .then(function () { return VX.refresh(); }).then(reload);
        }, { size: "sm", disabled: busy }));
      }
      if (!open) {
        buttons.push(VX.btn("Open again", function () {
          var t = VX.parseDate(w.point_in_time);
          if (t) VX.openView(v, t.getTime(), name);
        }, { size: "sm", disabled: busy }));
      }
      if (open) {
        buttons.push(VX.btn("Release", function () {
          return VX.run("views.close", { volume_id: id, name: name }, { timeout: 600, done: "released " + name })
            .then(function () { return VX.refresh(); }).then(reload);
        }, { size: "sm", disabled: busy }));
      }
      if (!open) {
        buttons.push(VX.btn("Forget", function () {
          return VX.confirm("Forget " + name + "?", "Drops it from this list. Nothing stored is touched.",
            { verb: "Forget", destructive: true }).then(function (yes) {
            if (!yes) return;
            return VX.run("views.forget", { volume_id: id, name: name }, { timeout: 120, done: "forgot " + name }).then(reload);
          });
        }, { size: "sm", disabled: busy }));
      }
      return h("div.list-row", h("div", h("b.mono", name),
        h("div.small.muted", "as of " + VX.longDate(w.point_in_time) + (open ? "" : " · closed")),
        drive ? h("div.small.mono", drive) : null), buttons);
    });
    var n = closed.length;
    return VX.card("dark", h("h2", "Open views"),
      views.length ? rows : h("p.set-line.muted", "None. Each view is read-only; release it when done."),
      n > 1 ? h("div.row", VX.btn("Forget all " + n, function () {
        return VX.confirm("Forget all " + n + " closed views?", "Open views are kept. Nothing stored is touched.",
          { verb: "Forget all", destructive: true }).then(function (yes) {
          if (!yes) return;
          return VX.run("views.prune", { volume_id: id }, { timeout: 120, done: "forgot " + n + " closed views" }).then(reload);
        });
      }, { size: "sm", disabled: busy })) : null,
      copies.length ? [h("h3", "New volumes in the making"), copies.map(function (c) {
        var pct = c.hydration_pct;
        var copying = pct != null && pct !== "";
        return h("div.list-row", h("div", h("b", VX.str(c.name)),
          h("div.small.muted", "from " + VX.longDate(c.rewind_to) + " · " + VX.str(c.state) +
            (copying ? " · " + VX.str(pct) + "% copied" : ""))),
        c.state === "ready" && !copying ? VX.btn("Make it a volume", function () { VX.promoteCopy(c, reload); },
          { kind: "primary", size: "sm", disabled: busy }) : null,
        VX.btn("Discard", function () { VX.discardCopy(c, reload); }, { kind: "danger", size: "sm", disabled: busy }));
      })] : null);
  }

  function newestFirst(list) {
    return list.slice().sort(function (a, b) { return (pointTime(b) || 0) - (pointTime(a) || 0); });
  }

  function dot(color) {
    return h("span.tt-dot", { style: "background: " + color, "aria-hidden": "true" });
  }

  function pointsCard(v) {
    var pins = newestFirst(tt.points.filter(pinned));
    var deleted = VX.asList(tt.deleted).map(VX.asDict);
    var kept = newestFirst(VX.pointsKept(tt.points)).slice(0, LAST_POINTS);
    var held = newestFirst(VX.pointsProtected(tt.points)).slice(0, LAST_POINTS);
    return VX.card("dark",
      h("h2", "Pinned snapshots (" + pins.length + ")"),
      pins.length ? pins.map(function (p) {
        return h("div.list-row", dot(ORANGE), h("div", h("div", VX.longDate(p.timestamp)),
          h("div.small", VX.kindLabel(p), VX.keptLabel(p) ? h("span.muted", " · " + VX.keptLabel(p)) : null)),
        openButton(v, p),
          p.kind === "user" ? VX.btn("Delete", function () { VX.deleteSnapshot(v, p); },
            { kind: "danger", size: "sm", disabled: VX.busy() }) : null);
      }) : h("p.set-line.muted", "None yet. A daily checkpoint is kept whatever the policy says; so is a moment you mark."),
      deleted.map(function (d) {
        return h("div.list-row", dot("var(--line)"), h("div", h("div", VX.longDate(d.timestamp)),
          h("div.small.muted", (VX.str(d.label) ? VX.str(d.label) + " · " : "") + "deleted, held until " +
            VX.shortDate(d.held_until))));
      }),
      h("h3", "Restore points · " + VX.windowLabel(tt.since)),
      tt.points.length ? h("p.set-line.small", VX.pointsCountText(tt.points)) :
        h("p.set-line" + (tt.pointsFailed ? ".error" : ".muted"),
          tt.pointsNote || "They appear as the volume changes. A wider window is in the menu above."),
      kept.map(function (p) {
        var words = pinned(p) ? VX.kindLabel(p) : VX.str(p.label);
        return h("div.list-row", dot("var(--accent)"), h("div", h("div", VX.longDate(p.timestamp)),
          words ? h("div.small.muted", words) : null), openButton(v, p));
      }),
      held.length ? [h("h3", "Protected, not kept by the policy"), held.map(function (p) {
        return h("div.list-row", h("div", h("div", VX.longDate(p.timestamp)),
          h("div.small.muted", VX.protectedLabel(p))), openButton(v, p));
      })] : null);
  }

  function list(fk, label, width, value, options, onchange) {
    var el = VX.select({ fk: fk, value: value, options: options, onchange: onchange });
    el.style.width = width + "px";
    el.setAttribute("aria-label", label);
    return el;
  }

  function board() {
    var all = volumes();
    var v = shownVolume();
    if (v && VX.num(v.id) !== tt.loadedFor) {
      tt.views = [];
      tt.recoveries = [];
      tt.deleted = [];
      load(v);
    }
    var head = h("div.row.board-head", h("h1", "Driftglass"),
      v ? list("tt-volume", "Volume", 220, String(VX.num(v.id)), all.map(function (x) {
        return [String(VX.num(x.id)), VX.str(x.name)];
      }), function (value) {
        tt.volumeID = VX.num(value);
        VX.st.selectedVolume = tt.volumeID;
        redraw();
      }) : null,
      list("tt-window", "The listing window", 150, tt.since, VX.WINDOWS, function (value) {
        tt.since = value;
        tt.loadedFor = null;
        redraw();
      }),
      h("span.grow"),
      VX.btn("Back to now", function () {
        tt.at = Date.now();
        redraw();
      }, { size: "sm" }));
    if (!v) return h("div.board.dark.tt", head, VX.card("dark", h("p.set-line", "No volumes yet.")));
    var big = h("div.tt-moment", VX.longDate(new Date(tt.at)));
    var ago = h("p.set-line", VX.str(v.name) + " as it was " + VX.ago(new Date(tt.at)) + " · 1-second precision");
    var field = h("input.input", { type: "datetime-local", step: 1, value: VX.toLocalInput(new Date(tt.at)),
      "aria-label": "The moment to view", style: "width: 230px", dataset: { fk: "tt-when" } });
    field.addEventListener("change", function () {
      var m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)(?::(\d\d))?$/.exec(field.value);
      if (!m) return;
      var d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
      if (isNaN(d.getTime())) return;
      tt.at = d.getTime();
      redraw();
    });
    var moved = function () {
      var d = new Date(tt.at);
      big.textContent = VX.longDate(d);
      ago.textContent = VX.str(v.name) + " as it was " + VX.ago(d) + " · 1-second precision";
      field.value = VX.toLocalInput(d);
    };
    var busy = VX.busy();
    return h("div.board.dark.tt", head,
      h("p.set-line.accent-text", "Viewing the past · read-only"),
      big, ago,
      timeline(v, { moved: moved }),
      h("p.set-line.small.muted", "Every second for the last hour, then minutes, hours and days, as set in Keepline. " +
        "Drag to choose a moment."),
      h("div.row", field,
        VX.btn("Open this second read-only", function () { VX.openView(v, Math.floor(tt.at / 1000) * 1000); },
          { kind: "primary", disabled: busy }),
        VX.btn("New volume from this second", function () { VX.newVolumeFrom(v, Math.floor(tt.at / 1000) * 1000); },
          { disabled: busy })),
      h("div.tt-cards", viewsCard(v), pointsCard(v)));
  }

  VX.boards.timetravel = {
    // Entering forgets the pick made here and goes one hour back; the window choice stays.
    enter: function () {
      tt.volumeID = null;
      tt.loadedFor = null;
      tt.views = [];
      tt.recoveries = [];
      tt.deleted = [];
      tt.at = Date.now() - HOUR_MS;
    },
    render: board,
  };

  // Adds to VX: boards, boards.timetravel, copyName, deleteSnapshot, keptLabel, kindLabel, newVolumeFrom,
  //   openView, SPAN, timelineMoment, timelinePosition, tt, windowLabel, WINDOWS.
})(window.VX = window.VX || {});
