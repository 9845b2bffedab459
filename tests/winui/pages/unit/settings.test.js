// The pure parts of the volume settings, New volume and Keepline scripts, loaded into a vm
// context with a stub window: reading a policy text, the plan and warning words, the pickers'
// level rules, the upload timing's clamps, what New volume sends, the upload state line and the
// store form's regional endpoint and guide address.
"use strict";
process.env.TZ = "America/New_York";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("../rig/scripts");

const VX = loadScripts(["build.js", "util.js", "pickers.js", "volumesettings.js", "volumes.js", "newvolume.js", "boards.js"]);

test("a policy text is six whole numbers, none negative; anything else is not read", () => {
  const rows = [
    ["720,24,7,4,6,1", [720, 24, 7, 4, 6, 1]],
    ["720, 24, 7, 4, 6, 1", [720, 24, 7, 4, 6, 1]],
    [" 60,12,3,1,1,0 ", [60, 12, 3, 1, 1, 0]],
    ["90.9,24,7,4,6,1", [90, 24, 7, 4, 6, 1]],
    ["720,24,7,4,6", null],
    ["720,24,7,4,6,1,1", null],
    ["720,-24,7,4,6,1", null],
    ["720,24,seven,4,6,1", null],
    ["720,,7,4,6,1", null],
    ["720,24,7,4,6,Infinity", null],
    ["", null],
  ];
  for (const [text, want] of rows) assert.deepEqual(plain(VX.readPolicy(text)), want, JSON.stringify(text));
  assert.equal(VX.readPolicy(undefined), null);
});

test("plans match exactly; the lock warning and the tiers' words", () => {
  assert.equal(VX.planOf([720, 24, 7, 4, 6, 1]).name, "Standard");
  assert.equal(VX.planOf([0, 0, 0, 0, 0, 0]).name, "No history");
  assert.equal(VX.planOf([90, 24, 7, 4, 6, 1]), null);
  assert.equal(VX.lockWarning([0, 0, 0, 0, 0, 0], 1), "Every version is locked for 1 day after it is written, so a " +
    "shorter policy frees space gradually and even “no history” keeps the last 1 day.");
  assert.match(VX.lockWarning([0, 0, 0, 0, 0, 0], 14), /locked for 14 days after .* keeps the last 14 days\.$/);
  assert.equal(VX.lockWarning([0, 0, 0, 0, 0, 0], 0), "");
  assert.equal(VX.lockWarning([0, 0, 0, 0, 0, 1], 7), "");
  const first = VX.TIERS[0];
  assert.deepEqual(plain(VX.tierOptions(first, 90)).slice(-2), [["2880", "48 hours"], ["90", "90 minutes"]]);
  assert.equal(VX.tierOptions(first, 720).length, 6);
  assert.deepEqual([VX.tierSpan(first, 90), VX.tierSpan(first, 0), VX.tierSpan(VX.TIERS[5], 10)],
    ["90 minutes", "—", "10 years"]);
});

test("the compression picker keeps a level that still means something", () => {
  // Each row: the start, the algorithms chosen in turn, the level after each.
  const rows = [
    [["zstd", 12], ["deflate", "zstd"], [6, 3]],
    [["zstd", 6], ["deflate", "zstd"], [6, 3]],
    [["zstd", 9], ["deflate", "zstd"], [9, 9]],
    [["deflate", 4], ["zstd", "off", "zstd"], [4, 4, 4]],
    [["zstd", 19], ["off", "deflate"], [19, 6]],
  ];
  for (const [[algorithm, level], chosen, levels] of rows) {
    const model = { compression: algorithm, level: level };
    const seen = chosen.map((a) => VX.chooseCompression(model, a).level);
    assert.deepEqual(seen, levels, algorithm + " " + level + " then " + chosen.join(", "));
  }
  assert.deepEqual(plain(VX.COMPRESSION_MAX), { zstd: 19, deflate: 9 });
});

test("upload timing: the custom figures are clamped and the longest wait goes out in seconds", () => {
  const rows = [
    [{ profile: "custom", quiet: 0, idle: 0, minutes: 10 }, { profile: "custom", quiet_seconds: 1, idle_seconds: 0, max_age_seconds: 600 }],
    [{ profile: "custom", quiet: 5000, idle: 900, minutes: 2000 },
      { profile: "custom", quiet_seconds: 3600, idle_seconds: 600, max_age_seconds: 86400 }],
    [{ profile: "custom", quiet: 15, idle: 5, minutes: 0 }, { profile: "custom", quiet_seconds: 15, idle_seconds: 5, max_age_seconds: 60 }],
    [{ profile: "", quiet: 0, idle: 0, minutes: 0 }, { profile: "default" }],
    [{ profile: "vm", quiet: 1, idle: 1, minutes: 1 }, { profile: "vm" }],
  ];
  for (const [model, want] of rows) {
    assert.deepEqual(plain(VX.writebackParams(7, model)), Object.assign({ volume_id: 7 }, want), JSON.stringify(model));
  }
  // Read back: the default profile is the empty choice; the minutes are rounded, at least 1.
  const read = (d) => plain(VX.writebackFrom({ profile: "x", quiet: 15, idle: 5, minutes: 10 }, d));
  assert.deepEqual(read({ default: true, profile: "files", quiet_seconds: 0, idle_seconds: 0, max_age_seconds: 600 }),
    { profile: "", quiet: 0, idle: 0, minutes: 10 });
  assert.deepEqual(read({ profile: "custom", max_age_seconds: 29 }), { profile: "custom", quiet: 15, idle: 5, minutes: 1 });
  assert.deepEqual(read({ profile: "custom", max_age_seconds: 90 }), { profile: "custom", quiet: 15, idle: 5, minutes: 2 });
});

test("New volume sends only the choices that differ from the defaults", () => {
  const form = (o) => Object.assign({ name: " Documents ", size: 10, share: "smb", encrypt: false, store: 0, retention: 30,
    comp: { compression: "zstd", level: 3 }, wb: { profile: "" } }, o);
  const base = { name: "Documents", size_bytes: 10 * 1073741824, presentation_type: "smb", retention_days: 30 };
  const rows = [
    [{}, {}],
    [{ encrypt: true }, { encryption: "customer" }],
    [{ store: 3 }, { storage_target_id: 3 }],
    [{ comp: { compression: "zstd", level: 5 } }, { compression: "zstd", compression_level: 5 }],
    [{ comp: { compression: "deflate", level: 6 } }, { compression: "deflate", compression_level: 6 }],
    [{ comp: { compression: "off", level: 3 } }, { compression: "off" }],
    [{ wb: { profile: "database" } }, { writeback_profile: "database" }],
    [{ wb: { profile: "custom" } }, {}],
    [{ share: "nfs", retention: 60 }, { presentation_type: "nfs", retention_days: 60 }],
  ];
  for (const [change, extra] of rows) {
    assert.deepEqual(plain(VX.newVolumeRequest(form(change))), Object.assign({}, base, extra), JSON.stringify(change));
  }
});

test("the upload state line", () => {
  const rows = [
    [{}, ""],
    [{ backlog_blocks: 0 }, "Synced: nothing is waiting to upload."],
    [{ backlog_blocks: 0, last_consistent_at: "" }, "Synced: nothing is waiting to upload."],
    [{ backlog_blocks: 3, backlog_bytes: 3221225472, oldest_unuploaded_seconds: 45 },
      "Waiting to upload: 3 GB; the oldest waiting write is 45 s old."],
    [{ backlog_blocks: 3, backlog_bytes: 1610612736, oldest_unuploaded_seconds: 600, catch_up_seconds: 95.7, state: "busy" },
      "Waiting to upload: 1.5 GB; the oldest waiting write is 10 min old, about 2 min to catch up — held while the volume is being written."],
    [{ backlog_blocks: 1, backlog_bytes: 0, oldest_unuploaded_seconds: 5, catch_up_seconds: "9", state: "quiet", quiet_seconds: 15 },
      "Waiting to upload: 0 GB; the oldest waiting write is 5 s old — uploads start 15 s after writes pause."],
  ];
  for (const [wb, want] of rows) assert.equal(VX.uploadStateText(wb), want, JSON.stringify(wb));
  assert.match(VX.uploadStateText({ backlog_blocks: 0, last_consistent_at: "2026-12-26T22:41:07Z" }),
    /^Synced: nothing is waiting to upload\. Last crash-consistent point offsite: Dec 26, 2026, 5:41 PM\.$/);
  assert.deepEqual([150, -3, 33.333, "x", NaN].map(VX.segmentWidth), ["100.0", "0.0", "33.3", "0.0", "0.0"]);
});

test("the store form: regional endpoints, provider names and the setup guide's address", () => {
  assert.equal(VX.regionalEndpoint("eu-central-1"), "https://s3.eu-central-1.amazonaws.com");
  assert.equal(VX.regionalEndpoint(" us-west-2 "), "https://s3.us-west-2.amazonaws.com");
  assert.equal(VX.newStoreModel().endpoint, "https://s3.us-east-1.amazonaws.com");
  assert.deepEqual(["aws", "minio", "other", "gcs"].map(VX.providerName),
    ["Amazon S3", "Your own S3-compatible store", "Other S3-compatible", "S3-compatible"]);
  VX.st = { auth: {} };
  assert.equal(VX.storeGuideURL(), "https://api.vellumix.example/dashboard/stores/aws-guide");
  VX.st = { auth: { signed_in: true, api: "https://velx.harbor.example/" } };
  assert.equal(VX.storeGuideURL(), "https://velx.harbor.example/dashboard/stores/aws-guide");
});
