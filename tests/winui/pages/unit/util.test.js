// The readers and formats of util.js, loaded into a vm context with a stub window. The time zone
// is not UTC, so "read as UTC" is really checked.
"use strict";
process.env.TZ = "America/New_York";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const win = {};
win.window = win;
vm.createContext(win);
vm.runInContext(fs.readFileSync(path.join(__dirname, "../../../../src/winui/ui/util.js"), "utf8"), win);
const VX = win.VX;

// Each row: [function name, argument list, expected result].
function table(rows) {
  for (const [name, args, want] of rows) {
    assert.deepEqual(VX[name](...args), want, name + "(" + args.map((a) => JSON.stringify(a)).join(", ") + ")");
  }
}

test("readers take any value", () => {
  table([
    ["num", ["12.9"], 12], ["num", ["-3.7"], -3], ["num", [""], 0], ["num", ["  "], 0],
    ["num", [true], 1], ["num", [false], 0], ["num", [null], 0], ["num", [undefined], 0],
    ["num", [7.9], 7], ["num", [-0.5], 0], ["num", ["x"], 0], ["num", [Infinity], 0], ["num", [{}], 0],
    ["optNum", [null], null], ["optNum", [5], 5], ["optNum", [5.8], 5], ["optNum", ["5"], null],
    ["optNum", [NaN], null],
    ["str", [null], ""], ["str", [undefined], ""], ["str", ["a"], "a"], ["str", [5], "5"],
    ["str", [{ a: 1 }], '{"a":1}'], ["str", [[1, 2]], "[1,2]"], ["str", [false], "false"],
    ["plural", [1, "volume"], "1 volume"], ["plural", [0, "volume"], "0 volumes"],
    ["plural", [2, "volume"], "2 volumes"],
    ["isEmpty", [null], true], ["isEmpty", [{}], true], ["isEmpty", [{ a: 0 }], false],
  ]);
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(VX.str(cyclic), "");
  // Values made inside the context compare by their JSON text.
  assert.equal(JSON.stringify(VX.asDict([1])), "{}");
  assert.equal(JSON.stringify(VX.asDict(null)), "{}");
  assert.equal(JSON.stringify(VX.asList({ length: 1 })), "[]");
  const list = [1];
  assert.equal(VX.asList(list), list);
});

test("sizes and rates", () => {
  table([
    ["gb", [10737418240], "10 GB"], ["gb", [1610612736], "1.5 GB"], ["gb", [1099511627776], "1.0 TB"],
    ["gb", ["1073741824"], "1 GB"], ["gib", [1073741824], "1 GiB"], ["gib", [1099511627776 * 2], "2.0 TiB"],
    ["gibPlaces", [1610612736, 2], "1.50 GiB"],
    ["sizeLabel", [512000], "512.0 kB"], ["sizeLabel", [5000000], "5.0 MB"],
    ["sizeLabel", [2147483648], "2 GiB"],
    ["stored", [0], "nothing"], ["stored", [null], "not measured"], ["stored", [undefined], "not measured"],
    ["stored", [100], "1 KB"], ["stored", [1536], "2 KB"], ["stored", [3145728], "3 MB"],
    ["stored", [1610612736], "1.5 GB"],
    ["rate", [3145728], "3 MB/s"], ["rate", [0], "idle"], ["rate", [null], "not measured"],
    ["ratio", [1], "1.0"], ["ratio", [28.7], "28.7"], ["ratio", ["n/a"], "n/a"],
    ["money", [3], "3.00"], ["money", ["2.5"], "2.50"], ["money", ["x"], "0.00"],
  ]);
});

test("durations", () => {
  table([
    ["duration", [59], "59s"], ["duration", [120], "2m"], ["duration", [125], "2m 5s"],
    ["duration", [3660], "1h 1m"], ["duration", [7200], "2h"], ["duration", [-5], "0s"],
    ["duration", [3725], "1h 2m"], ["duration", [null], "unknown"],
    ["secs", [89], "89 s"], ["secs", [90], "2 min"], ["secs", [5400], "1.5 h"],
  ]);
});

test("dates are read as UTC unless they carry a zone", () => {
  assert.equal(VX.parseDate("2025-03-01 10:00:00").getTime(), Date.UTC(2025, 2, 1, 10));
  assert.equal(VX.parseDate(" 2025-03-01T10:00:00 ").getTime(), Date.UTC(2025, 2, 1, 10));
  assert.equal(VX.parseDate("2025-03-01T10:00:00.123456+01:00").toISOString(), "2025-03-01T09:00:00.123Z");
  assert.equal(VX.parseDate("2025-03-01T10:00:00-0530").toISOString(), "2025-03-01T15:30:00.000Z");
  assert.equal(VX.parseDate("2025-03-01T10:00:00Z").toISOString(), "2025-03-01T10:00:00.000Z");
  assert.equal(VX.parseDate("yesterday"), null);
  assert.equal(VX.parseDate(""), null);
  assert.equal(VX.shortDate("yesterday"), "yesterday");
  // 03:00 UTC on 1 March is still 28 February in New York.
  assert.equal(VX.shortDate("2020-03-01 03:00:00"), "Feb 29, 2020");
  const thisYear = new Date().getFullYear();
  assert.equal(VX.shortDate(thisYear + "-06-15T12:00:00Z"), "Jun 15");
  assert.equal(VX.longDate("2020-03-01T15:04:05Z"), "Sun, Mar 1, 2020 · 10:04:05");
  assert.equal(VX.isoSeconds(new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 678))), "2025-01-02T03:04:05Z");
  assert.equal(VX.toLocalInput(new Date(Date.UTC(2025, 0, 2, 3, 4, 5))), "2025-01-01T22:04:05");
  assert.equal(VX.ago(new Date(Date.now() - 30 * 1000)), "just now");
  assert.equal(VX.ago(new Date(Date.now() - 125 * 1000)), "2 min ago");
  assert.equal(VX.ago(new Date(Date.now() - 5 * 3600 * 1000)), "5 h ago");
});

test("restore-point counts", () => {
  const points = [
    {}, { kept: true },
    { kept: false, protected_until: "2030-05-01T00:00:00Z" },
    { kept: false, protected_until: "2030-06-02T12:00:00Z" },
    { kept: false },
  ];
  assert.equal(VX.pointsKept(points).length, 2);
  assert.equal(VX.pointsProtected(points).length, 3);
  table([
    ["pointsCountText", [points], "2 kept by the policy · 3 protected until Jun 2, 2030"],
    ["pointsCountText", [Array.from({ length: 1234 }, () => ({}))], "1,234 kept by the policy"],
    ["pointsCountText", [[{ kept: false }]], "0 kept by the policy · 1 protected"],
    ["pointsCountText", [null], "0 kept by the policy"],
    ["protectedLabel", [{ kept: false }], "protected, will be removed"],
    ["protectedLabel", [{ protected_until: "2030-06-02T12:00:00Z" }], "protected, will be removed Jun 2, 2030"],
  ]);
});

test("an enrolment link reads as the agent reads it", () => {
  const L = "vellumix://enroll?";
  // The readings are objects of the page's realm: compared as JSON.
  const rows = [
    ["readEnrolLink", [L + "code=velx-1&api=http%3A%2F%2Fa.example%2Fx+y&&ca=AB#api=http://b.example"],
      { code: "velx-1", api: "http://a.example/x y", ca: "AB" }],
    ["readEnrolLink", [L + "code=velx-1&api&x=%25"], { code: "velx-1", api: "", ca: "" }],
    ["readEnrolLink", ["vellumix-selfhosted://enroll/path?code=velx-1"], { code: "velx-1", api: "", ca: "" }],
    ["readEnrolLink", ["vellumix://login?code=velx-1"], { error: "that is not an enrolment link" }],
    ["readEnrolLink", ["vellumix://u@enroll?code=velx-1"], { error: "that is not an enrolment link" }],
    ["readEnrolLink", [L + "code=velx-1&api=a&API=b"], { code: "velx-1", api: "a", ca: "" }],
    ["readEnrolLink", [L + "code=velx-1&c%6Fde=velx-2"],
      { error: "that enrolment link is ambiguous (a key is escaped): ask for a new one" }],
    ["readEnrolLink", [L + "code=velx-1&code"],
      { error: "that enrolment link is ambiguous (a key is given twice): ask for a new one" }],
    ["bidiSafe", ["a\u202eb\u2066c\u200fd"], "a\\u202eb\\u2066c\\u200fd"],
  ];
  for (const [name, args, want] of rows) {
    assert.deepEqual(JSON.parse(JSON.stringify(VX[name](...args))), want, name + "(" + JSON.stringify(args) + ")");
  }
});
