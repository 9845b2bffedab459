// The pure parts of the Account & engine board and of the copy and advanced boards, loaded into a
// vm context with a stub window: telling this PC's tokens apart, the engine folder's figures, the
// room line, a copy's state line, title, payment words and detail rows, the one-line address, an
// offer's line, and what an advanced operation is sent.
"use strict";
process.env.TZ = "America/New_York";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("../rig/scripts");

const VX = loadScripts(["build.js", "util.js", "newvolume.js", "boards.js", "account.js"]);
const GIB = 1073741824;

test("norm keeps the letters and digits of any script, in lower case", () => {
  const rows = [["HARBOR-PC", "harborpc"], ["Harbor_PC 2", "harborpc2"], ["Ünïcode·Straße", "ünïcodestraße"],
    ["東京-01", "東京01"], ["--..", ""], [null, ""]];
  for (const [text, want] of rows) assert.equal(VX.norm(text), want, String(text));
});

test("this PC's tokens: its own token id, or cli: and the host name up to its first dot", () => {
  const host = "Harbor-PC.corp.example";
  const rows = [
    [{ id: "t1", label: "desktop:HARBOR-PC" }, "t1", true, "This PC (app)"],
    [{ id: "t2", label: "cli:harbor_pc" }, "t1", true, "This PC (velx command)"],
    [{ id: "t3", label: "cli:HARBOR.PC" }, "t1", true, "This PC (velx command)"],
    [{ id: "t4", label: "cli:harbor-pc2" }, "t1", false, "cli:harbor-pc2"],
    [{ id: "t5", label: "desktop:harbor-pc" }, "t1", false, "desktop:harbor-pc"],
    [{ id: "t6", label: "backup cli:harbor-pc" }, "t1", false, "backup cli:harbor-pc"],
    [{ id: "t7", label: "nas" }, "", false, "nas"],
  ];
  for (const [t, own, mine, name] of rows) {
    assert.equal(VX.isThisPCToken(t, own, host), mine, t.label);
    assert.equal(VX.tokenName(t, own, host), name, t.label);
  }
  assert.equal(VX.isThisPCToken({ id: 9, label: "cli:" }, "", ".corp"), false, "an empty host part matches nothing");
  assert.equal(VX.isThisPCToken({ id: 9, label: "x" }, "9", host), true, "ids compare as text");
});

test("the engine folder's figures are decimal GB, whole from 10 GB up", () => {
  const rows = [[9400000000, "9.4 GB"], [0, "0 GB"], [12600000000, "13 GB"], [999600000000, "1000 GB"],
    [450000000, "0.5 GB"], [10000000000, "10 GB"], [undefined, "0 GB"]];
  for (const [bytes, want] of rows) assert.equal(VX.diskGB(bytes), want, String(bytes));
});

test("the room line: the reserve's defaults, the hand-set size and the next start", () => {
  const base = { engine_cpus: 4, engine_mem_gib: 8, host: { cpus: 16, mem_gib: 31.5 }, running: 3 };
  assert.equal(VX.roomText(base), "The engine: 4 cores, 8 GB; this PC: 16 cores, 31.5 GB, 2 cores and 8 GB kept for " +
    "Windows; 3 running.");
  assert.equal(VX.roomText(Object.assign({}, base, { engine_size_by_hand: true, os_reserve_cpus: 4, os_reserve_mem_gib: 12,
    vm_resizes_at_restart: true, vm: { cpus: 2, mem_gib: 4 }, want_vm_cpus: 4, want_vm_mem_gib: 8 })),
  "The engine: 4 cores, 8 GB (set by hand); this PC: 16 cores, 31.5 GB, 4 cores and 12 GB kept for Windows; " +
    "3 running. The engine (2 cores, 4 GB now) is set to 4 cores and 8 GB at its next start.");
  assert.match(VX.roomText(Object.assign({}, base, { os_reserve_cpus: 0, running: 0 })), /, 0 cores and 8 GB kept .* 0 running\.$/);
});

test("a copy's state line, first rule that fits", () => {
  const link = { delivery: "link", amount_cents: 1250, pay_url: "https://pay.example/p/1" };
  const media = { delivery: "media", amount_cents: 15900, pay_url: "https://pay.example/p/2" };
  const expires = "2026-12-29T15:00:00Z";
  const rows = [
    ["shipped media, whatever its state", Object.assign({}, media, { state: "ready", shipped_at: "2026-12-20T14:03:09Z",
      tracking: "1Z999" }), ["Shipped Sun, Dec 20 · 09:03:09 · tracking 1Z999"]],
    ["awaiting payment, media", Object.assign({ state: "awaiting_payment" }, media),
      ["Awaiting payment · $159.00 · pay on the dashboard: https://pay.example/p/2 · the hub packs it once it is paid"]],
    ["awaiting payment, link", Object.assign({ state: "awaiting_payment" }, link),
      ["Packed · $12.50 to release the link · pay on the dashboard: https://pay.example/p/1"]],
    ["preparing with notes and an e-mail", Object.assign({ state: "preparing", email: "it@x.example",
      progress: { text: "packing 3 of 8", notes: ["first note", "", "second note"] } }, link),
    ["Preparing · packing 3 of 8", "first note", "second note", "An e-mail goes out when the link is ready."]],
    ["preparing media with a text and an e-mail", Object.assign({ state: "preparing", email: "it@x.example",
      progress: { text: "writing" } }, media), ["Preparing · writing"]],
    ["preparing media without a text", Object.assign({ state: "preparing" }, media),
      ["Preparing · the hub is preparing the copy for writing; nothing to do on your side"]],
    ["preparing a link with an e-mail", Object.assign({ state: "preparing", email: "it@x.example" }, link),
      ["Preparing · an e-mail goes out when the link is ready"]],
    ["preparing a link", Object.assign({ state: "preparing" }, link), ["Preparing"]],
    ["ready with bytes and expiry", Object.assign({ state: "ready", bytes: 95 * GIB, parts: ["a", "b"],
      expires_at: expires }, link), ["Ready · 95 GiB in 2 files · the link works until Tue, Dec 29 · 10:00:00"]],
    ["ready, one small file", Object.assign({ state: "ready", bytes: 900000, parts: ["a"] }, link),
      ["Ready · 900.0 kB in 1 file"]],
    ["ready, nothing told", Object.assign({ state: "ready" }, link), ["Ready"]],
    ["ready media", Object.assign({ state: "ready" }, media),
      ["Prepared, waiting to be written, verified and posted · the tracking number comes by e-mail"]],
    ["failed", Object.assign({ state: "failed", error: "the hub lost a part" }, link),
      ["Failed · the hub lost a part · ask for it again, or write to support"]],
    ["expired", Object.assign({ state: "expired", expires_at: expires }, link),
      ["Expired Tue, Dec 29 · 10:00:00 · the files were deleted from the hub"]],
    ["an unknown word", Object.assign({ state: "queued" }, link), ["Queued"]],
  ];
  for (const [label, rec, want] of rows) assert.deepEqual(plain(VX.exportStateLines(rec)), want, label);
});

test("payment words, titles and detail rows", () => {
  const rows = [
    [{ state: "awaiting_payment", amount_cents: 999, pay_url: "https://p.example" },
      "awaiting payment of $9.99 · pay on the dashboard: https://p.example"],
    [{ state: "ready", amount_cents: 0, paid_at: "2026-12-20T10:00:00Z" }, ""],
    [{ state: "ready", amount_cents: -5, paid_by: "waived" }, ""],
    [{ state: "ready", amount_cents: 500, paid_by: "waived:support" }, "$5.00 waived"],
    [{ state: "ready", amount_cents: 500, paid_by: "waivedx", paid_at: "2026-12-20T10:00:00Z" },
      "$5.00 paid Sun, Dec 20 · 05:00:00"],
    [{ state: "ready", amount_cents: 500 }, ""],
  ];
  for (const [rec, want] of rows) assert.equal(VX.exportPayment(rec), want, JSON.stringify(rec));

  const media = { delivery: "media", volume: "ledger", medium: "bdxl", region: "EU", amount_cents: 5400,
    quote: { name: "BD-R XL disc", units: 3, unit_price: 18, total: 54, includes: "shipping", priced_on: "2026-12-01" },
    address: "  Harbor Print \n\n 4 Quay St \r\n Dublin  ", email: "it@x.example", created_at: "2026-12-26T20:00:00Z",
    size_bytes: 200 * GIB };
  assert.equal(VX.exportTitle(media), "ledger · BD-R XL disc × 3 to the European Union");
  assert.equal(VX.exportTitle({ delivery: "media", volume: "a", medium: "ssd", region: "JP", quote: { units: 1 } }),
    "a · ssd to JP");
  assert.equal(VX.exportTitle({ delivery: "link", volume: "a" }), "a · download link");
  assert.deepEqual(plain(VX.exportDetails(media)), [
    ["Requested", "Sat, Dec 26 · 15:00:00"], ["Volume size", "200 GiB"],
    ["Price", "3 × $18.00 = $54.00 all in · shipping · price list of 2026-12-01"],
    ["Ships to", "Harbor Print, 4 Quay St, Dublin"], ["Receipt and tracking to", "it@x.example"],
    ["Payment", "invoiced by e-mail; shipped once paid"]]);
  assert.deepEqual(plain(VX.exportDetails({ delivery: "media", quote: { units: 1, total: "149" }, shipped_at: "x" })),
    [["Price", "$149.00 all in"], ["Ships to", "—"]]);
  assert.deepEqual(plain(VX.exportDetails({ delivery: "link", email: "a@b.example", amount_cents: 300, paid_by: "waived" })),
    [["Link goes to", "a@b.example"], ["Payment", "$3.00 waived"]]);
  assert.deepEqual(plain(VX.exportDetails({ delivery: "link" })), []);
});

test("the one-line address, an offer's line and the retrieval sentence", () => {
  assert.equal(VX.oneLineAddress(" a \n\n b\r\nc \r"), "a, b, c");
  assert.equal(VX.oneLineAddress(null), "");
  assert.equal(VX.mediaOptionLine({ unit_price: 18, packs: 2, pack: { units: 5, price: 80 }, includes: "shipping",
    note: "returned by post" }), "$18.00 each · 2 packs of 5 at $80.00 · shipping · returned by post");
  assert.equal(VX.mediaOptionLine({ packs: 1, pack: { units: 1, price: 149 } }), "1 pack of 1 at $149.00");
  assert.equal(VX.mediaOptionLine({ unit_price: 0, packs: 3 }), "$0.00 each");
  assert.equal(VX.mediaOptionLine({}), "");
  assert.equal(VX.retrievalText({ total: 12.5, free_bytes: 250.7 * GIB }), "Ready within the hour for most volumes; " +
    "the link works for 48 hours. Retrieval $12.50 (free up to 250 GB).");
  assert.match(VX.retrievalText({ total: 0 }), /48 hours\. Free at this size\.$/);
  assert.match(VX.retrievalText({ total: "12" }), /Free at this size\.$/);
  assert.equal(VX.retrievalText({}), "");
});

test("what an advanced operation is sent, and which ask first", () => {
  const names = ["volume_id", "name"];
  const rows = [
    ["an object, fields over it", '{"volume_id": 7, "force": true}', { volume_id: "101" },
      { volume_id: "101", force: true }],
    ["empty fields leave the JSON alone", '{"volume_id": 7}', { volume_id: "", name: "" }, { volume_id: 7 }],
    ["a list is ignored", "[1, 2]", { name: "x" }, { name: "x" }],
    ["null is ignored", "null", {}, {}],
    ["a scalar is ignored", "42", { volume_id: "3" }, { volume_id: "3" }],
    ["not JSON", "{volume_id: 3", {}, {}],
    ["a field not among the path names is not sent", "{}", { other: "x" }, {}],
  ];
  for (const [label, json, fields, want] of rows) assert.deepEqual(plain(VX.advParams(json, fields, names)), want, label);
  const asks = [[{ name: "stores.delete", http: "POST" }, true], [{ name: "admin.hubs.retire", http: "POST" }, true],
    [{ name: "views.purge_old", http: "GET" }, true], [{ name: "auth.tokens.revoke", http: "DELETE" }, true],
    [{ name: "volumes.list", http: "GET" }, false], [{ name: "Delete", http: "post" }, false]];
  for (const [m, want] of asks) assert.equal(VX.advDestructive(m), want, m.name);
  const list = [{ name: "b" }, { name: "admin.x", admin: true }, { name: "a" }, { name: "hw.status", local: true },
    { name: "B" }];
  assert.deepEqual(plain(VX.advMethods(list, false)).map((m) => m.name), ["B", "a", "b"]);
  assert.deepEqual(plain(VX.advMethods(list, true)).map((m) => m.name), ["B", "a", "admin.x", "b"]);
});
