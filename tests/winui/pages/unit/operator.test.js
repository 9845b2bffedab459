// The pure parts of the Operator section and its hubs tab, loaded into a vm context with a stub
// window: a standby's replication sentence and a site's facts, the lag typed for a promotion, the
// address check before an address reaches a pasted command, the shell quoting of a link, and an
// export order's state line and rows.
"use strict";
process.env.TZ = "America/New_York";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("../rig/scripts");

const VX = loadScripts(["util.js", "boards.js", "operator.js", "hubs.js"]);
const GIB = 1073741824;

test("the replication sentence, the lines under it and the percentage held", () => {
  const ok = { last_health_ok: true };
  const rows = [
    ["ready at 60 s and 99 %", Object.assign({ repl_pct: 99, lag_s: 60 }, ok), ["Holds 99% · Behind 1m", "Ready to promote"]],
    ["not ready at 61 s", Object.assign({ repl_pct: 99, lag_s: 61 }, ok), ["Holds 99% · Behind 1m 1s"]],
    ["not ready below 99 %", Object.assign({ repl_pct: 98, lag_s: 30 }, ok), ["Holds 98% of the primary's data · Behind 30s"]],
    ["too far", Object.assign({ repl_pct: 99, lag_s: 901 }, ok), ["Holds 99% · Behind 15m 1s — TOO FAR"]],
    ["stale after a failed check", { repl_pct: 99, lag_s: 901, last_health_ok: false }, ["Holds 99% · Behind 15m 1s (stale)"]],
    ["never replicated", {}, ["never replicated"]],
    ["a percentage alone", { repl_pct: 40.7 }, ["Holds 40% of the primary's data · no completed pass yet"]],
    ["to go, with the time left", { repl_pct: 80, lag_s: 120, pending_bytes: 3 * GIB, speed_bps: 3145728, eta_s: 1000 },
      ["Holds 80% of the primary's data · Behind 2m · To go 3.0 GB at 3 MB/s (~16m 40s left)"]],
    ["caught up", Object.assign({ repl_pct: 100, lag_s: 5, pending_bytes: 0, speed_bps: 1048576 }, ok),
      ["Holds 100% · Behind 5s · 1 MB/s, caught up", "Ready to promote"]],
    ["figures that are not numbers count as not given", { repl_pct: "99", lag_s: null }, ["never replicated"]],
    ["a failing pass", { lag_s: 10, pass_failing: true, last_pass_detail: "x".repeat(200), last_pass_result: "accepted" },
      ["Behind 10s", "Last data pass FAILED: " + "x".repeat(160)]],
    ["deletions accepted", { lag_s: 10, last_pass_result: "accepted" }, ["Behind 10s", "Deletions accepted; a pass is running"]],
  ];
  for (const [label, r, want] of rows) assert.deepEqual(plain(VX.replFacts(r).lines), want, label);
  assert.equal(VX.replFacts({ repl_pct: 99.9 }).pct, 99);
  assert.equal(VX.replFacts({}).pct, null);
});

test("a site's facts: the disk, a retiring site, the last check, the identity, the primary's appliances", () => {
  const disk = (pct) => ({ disk_total_kb: 100 * 1048576, disk_free_kb: (100 - pct) * 1048576, disk_used_pct: pct });
  const primary = (extra) => Object.assign({ role: "primary", wg_peers: 4, wg_peers_recent: 3 }, extra);
  assert.deepEqual(plain(VX.hubFacts(primary(disk(85)))), ["Disk: 85.0 GB of 100.0 GB (85% FULL) · 15.0 GB free",
    "Last check: never", "Appliances: 4 enrolled, 3 active"]);
  assert.equal(VX.hubFacts(primary(Object.assign(disk(84), { data_kb: 2 * 1048576 })))[0],
    "Disk: 84.0 GB of 100.0 GB (84%) · 16.0 GB free · 2.0 GB tenant data");
  assert.equal(VX.hubFacts(primary({ disk_total_kb: 0 }))[0], "Disk: unknown (not polled yet)");
  assert.deepEqual(plain(VX.hubFacts(Object.assign(disk(50), { role: "secondary", retiring: { step: "wiping" },
    identity_ok: false, lag_s: 3 }))), ["Disk: 50.0 GB of 100.0 GB (50%) · 50.0 GB free", "Being retired · wiping"]);
  const checked = new Date(Date.now() - 5 * 60000).toISOString();
  assert.deepEqual(plain(VX.hubFacts(primary({ last_health_at: checked, last_health_ok: false,
    last_health_detail: "no answer", identity_ok: false, serving_nobody: true }))).slice(1), [
    "Last check FAILED 5 min ago: no answer", "Identity MISMATCH — cannot take over",
    "Appliances: 4 enrolled, NONE active — serving nobody"]);
  assert.deepEqual(plain(VX.hubFacts({ role: "secondary", last_health_at: checked, last_health_ok: true, repl_pct: 99,
    lag_s: 20 })).slice(1), ["Last check passed 5 min ago", "Holds 99% · Behind 20s", "Ready to promote"]);
});

test("the lag typed for a promotion, the address check and the shell quoting", () => {
  const lags = [["120abc", 120], ["abc", 75], [" 30", 30], ["", 75], ["-5", 75], ["0", 0]];
  for (const [text, want] of lags) assert.equal(VX.promoteLag(text, 75), want, text);
  const addresses = [["hub-b.example.net", true], ["10.0.0.7", true], ["fd00::7", true], ["a;b", false], ["x'y", false],
    ["a..b", false], ["-hub", false], ["", false], ["hub b", false], ["a".repeat(253), true], ["a".repeat(254), false]];
  for (const [a, want] of addresses) assert.equal(VX.isHostAddress(a), want, a);
  assert.equal(VX.shellQuote("https://dl.example/x?a=1&b=it's"), "'https://dl.example/x?a=1&b=it'\\''s'");
  assert.equal(VX.udpSendProbe("hub-b.example.net"), "python3 -c \"import socket;s=socket.socket(2,2);s.settimeout(3)\n" +
    "s.sendto(b'PING',('hub-b.example.net',51820));print(s.recvfrom(99))\"");
});

test("an export order's state line and rows", () => {
  const media = { id: 12, delivery: "media", state: "ready", medium: "ssd", quote: { name: "SSD 1 TB", total: 149 },
    email: "it@harbor.example", tenant_name: "Harbor Print", created_at: "2026-12-20T10:00:00Z",
    ready_at: "2026-12-21T10:00:00Z", bytes: 95 * GIB, parts: ["a", "b"], expires_at: "2026-12-28T10:00:00Z",
    address: "Harbor Print\n4 Quay St", scheme: "volume-key", key_note: "velx-ledger.key" };
  assert.equal(VX.opExportState(media), "ready to write · SSD 1 TB · $149.00");
  assert.deepEqual(plain(VX.opExportRows(media)), [["Customer", "it@harbor.example · Harbor Print"],
    ["Requested", "Sun, Dec 20 · 05:00:00"], ["Ready", "Mon, Dec 21 · 05:00:00 · 95 GiB in 2 files"],
    ["Staged until", "Mon, Dec 28 · 05:00:00"], ["Ship to", "Harbor Print, 4 Quay St"],
    ["Encryption", "customer key — velx-ledger.key"]]);
  const shipped = Object.assign({}, media, { shipped_at: "2026-12-22T10:00:00Z", tracking: "1Z9", quote: { name: "SSD" } });
  assert.equal(VX.opExportState(shipped), "shipped Tue, Dec 22 · 05:00:00 · SSD");
  assert.deepEqual(plain(VX.opExportRows(shipped)).map((r) => r[0]), ["Customer", "Requested", "Ready", "Ship to", "Tracking",
    "Encryption"]);
  assert.equal(VX.opExportRows(shipped)[4][1], "1Z9 · shipped Tue, Dec 22 · 05:00:00");
  assert.equal(VX.opExportState({ state: "preparing", delivery: "link" }), "preparing · download link");
  assert.deepEqual(plain(VX.opExportRows({ email: "a@b", tenant_name: "a@b" })), [["Customer", "a@b"]]);
  assert.deepEqual(plain(VX.opExportRows({})), [["Customer", "—"]]);
  assert.deepEqual(["removed", "expired", "failed", "ready"].map((state) => VX.opExportFinished({ state: state })),
    [true, true, true, false]);
  assert.equal(VX.opExportFinished({ state: "ready", shipped_at: "x" }), true);
});
