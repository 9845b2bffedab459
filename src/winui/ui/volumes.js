// The Volumes board: the table of the account's volumes, the orphaned appliances and ready
// copies when there are any, and the chosen volume's section with everything that can be done
// to it from this computer; in it the volume's settings column and iSCSI card (volumesettings.js).
// Every sentence about write stops is the control plane's own.
// Takes from VX: allSynced, applianceState, asDict, asList, bar, bidiSafe, btn, busy, canMoveHere, card,
//   confirm, copy, deployAndMount, gb, GIB, go, h, input, iscsiCard, isEmpty, keyOwner, keyPathText,
//   keyState, longDate, mountOf, newVolume, num, offsiteState, onSignInChange, pill, plural, pointsCountText,
//   prompt, refresh, render, resizeOf, resizeVolume, restorePointsResult, run, shortDate, silentElsewhere,
//   silentElsewhereText, st, stat, str, supplyKey, toast, toastError, volumeByID, volumeSettings.
(function (VX) {
  "use strict";

  var h = VX.h;

  VX.boards = VX.boards || {};

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }
  function idOf(v) { return VX.num(VX.asDict(v).id); }
  function statusOf(v) { return VX.st.statuses[idOf(v)]; }
  function shareType(v) { return VX.str(VX.asDict(v).presentation_type).toLowerCase(); }
  function isISCSI(v) { return shareType(v) === "iscsi"; }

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

  // Adds to VX: boards, boards.volumes, discardCopy, promoteCopy, resizeBanner, resizeSentence, usedSpace,
  //   vb.
})(window.VX = window.VX || {});
