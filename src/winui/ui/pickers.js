// The two pickers a volume's settings column and New volume share: upload compression (an
// algorithm and its level) and upload timing (a write-back profile, or custom figures), with
// what each sends to the control plane and reads back from it.
// Takes from VX: asDict, h, note, num, optNum, seg, select, stepper, str.
(function (VX) {
  "use strict";

  var h = VX.h;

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

  // Adds to VX: chooseCompression, COMPRESSION_MAX, compressionPicker, COMPRESSIONS, WRITEBACK_PROFILES,
  //   writebackFrom, writebackParams, writebackPicker.
})(window.VX = window.VX || {});
