// The pure parts of the Volumes and Driftglass boards, loaded into a vm context with a stub
// window: the timeline's mapping both ways with its clamps, the words for a point's kind and how
// long it is kept, the listing windows, a copy's proposed name and the resize sentence.
"use strict";
process.env.TZ = "America/New_York";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts } = require("../rig/scripts");

const VX = loadScripts(["util.js", "pickers.js", "volumesettings.js", "volumes.js", "timetravel.js"]);

const NOW = Date.UTC(2026, 11, 27, 12, 0, 0);
const DAY = 86400000;

test("the timeline: ages on a log scale of 90 days, clamped at both edges, and back", () => {
  const rows = [
    // [moment, position]
    [NOW + 60000, 1], [NOW, 1], [NOW - 500, 1], [NOW - 1000, 1],
    [NOW - 91 * DAY, 0], [NOW - 90 * DAY, 0], [NOW - 400 * DAY, 0],
  ];
  for (const [at, want] of rows) assert.equal(VX.timelinePosition(at, NOW), want, new Date(at).toISOString());
  const hour = VX.timelinePosition(NOW - 3600000, NOW);
  assert.ok(Math.abs(hour - (1 - Math.log(3600) / Math.log(7776000))) < 1e-12);
  // A drag position maps to the moment whose position it is.
  for (const age of [2, 59, 3600, 86400, 30 * 86400, 7776000]) {
    const at = NOW - age * 1000;
    const back = VX.timelineMoment(VX.timelinePosition(at, NOW), NOW);
    assert.ok(Math.abs(back - at) < 1, age + " s: " + (back - at) + " ms off");
  }
  assert.equal(VX.timelineMoment(1.5, NOW), NOW - 1000, "past the right edge: a second ago");
  assert.equal(Math.round(VX.timelineMoment(-1, NOW)), NOW - 7776000000, "past the left edge: 90 days ago");
});

test("kind and keep words, windows and a copy's name", () => {
  const rows = [
    [{ kind: "user", label: "before upgrade", kept_until: "2027-03-01T00:00:00Z" }, "Marked by you · before upgrade", "kept until Feb 28, 2027"],
    [{ kind: "user" }, "Marked by you", "kept for good"],
    [{ kind: "system", kept_until: "2026-12-31T12:00:00Z" }, "Daily checkpoint", "kept until Dec 31"],
    [{ kind: "system" }, "Daily checkpoint", ""],
    [{ kind: "policy", label: "hourly" }, "policy · hourly", ""],
    [{ kind: "legal-hold", kept_until: "2027-01-01T00:00:00Z" }, "legal-hold", ""],
    [{}, "", ""],
  ];
  for (const [p, kind, kept] of rows) {
    assert.equal(VX.kindLabel(p), kind, JSON.stringify(p));
    assert.equal(VX.keptLabel(p), kept, JSON.stringify(p));
  }
  assert.deepEqual(["24h", "7d", "30d", "all", "90d"].map(VX.windowLabel),
    ["last 24 hours", "last 7 days", "last 30 days", "all history", "90d"]);
  assert.equal(VX.copyName({ name: "ledger" }, Date.UTC(2026, 11, 24, 17, 30, 45)), "ledger-202612241730");
});

test("the resize sentence", () => {
  const rows = [
    [{ text: "Uploading 3 GB before the drive grows; it is offline until the resize finishes.", phase: "upload" },
      "Uploading 3 GB before the drive grows; it is offline until the resize finishes."],
    [{ phase: "extending the disk" }, "Resizing: extending the disk"],
    [{ text: "", phase: "" }, "Resizing…"],
    [{}, "Resizing…"],
    [null, "Resizing…"],
  ];
  for (const [r, want] of rows) assert.equal(VX.resizeSentence(r), want, JSON.stringify(r));
});
