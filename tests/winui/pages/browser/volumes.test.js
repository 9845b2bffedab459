// The Volumes board on the shared account: the table and its search, choosing a row, a running
// resize, the resize dialog, Move here's key question, Delete, the orphans and ready copies, the
// key block, and the restore-point figures read once per chosen volume.
"use strict";
const assert = require("node:assert/strict");
const { Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, later, texts, shots } = require("../rig/boards");

const { test, on } = boardSuite();

const GIB = 1073741824;

const section = (page) => page.locator("section.card", { has: page.locator(".vol-name") });
const button = (page, label) => section(page).locator(".vol-head button", { hasText: label });
const chosen = (page) => page.evaluate(() => VX.st.selectedVolume);
const cells = (page) => page.$$eval(".table tbody tr:not(.resize-row)", (rows) =>
  rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));

async function choose(page, name) {
  await page.locator(".table tbody tr", { hasText: name }).first().click();
  await settle(page);
}

// Answers the next dialog: its primary button with the field set to typed, or Cancel.
async function answer(page, typed, press) {
  await page.waitForSelector(".dialog");
  if (typed !== undefined) await page.fill(".dialog input", String(typed));
  await page.locator(".dialog").last().locator("button", { hasText: press || "Cancel" }).click();
  await settle(page);
}

test("the table, its search, and choosing a row by click, Enter or Space", on(async ({ page }) => {
  assert.deepEqual(await texts(page, ".table th"),
    ["Name", "Protocol", "On this PC", "Used / size", "Appliance", "Encryption", "Offsite"]);
  assert.deepEqual(await cells(page), [
    ["ledger", "SMB", "L:", "88 GB / 200 GB", "running here", "On · key here", "100% · synced"],
    ["scans", "NFS", "on the network", "412 GB / 500 GB", "running here", "Off", "97% · uploading"],
    ["cad-disk", "ISCSI", "\\\\.\\PHYSICALDRIVE2", "610 GB / 1.0 TB", "running here", "Off", "resizing"],
    ["ledger-copy", "SMB", "not mounted", "87 GB / 200 GB", "running on a Mac", "On · key here", "100% · synced"],
  ]);
  assert.equal(await page.locator(".board-head .lead").textContent(), "4 volumes · uploading");
  assert.equal(await chosen(page), 101);
  await page.locator(".table tbody tr", { hasText: "scans" }).click();
  await settle(page);
  assert.equal(await chosen(page), 102);
  await page.locator(".table tbody tr", { hasText: "ledger-copy" }).focus();
  await page.keyboard.press("Enter");
  await settle(page);
  assert.equal(await chosen(page), 104);
  await page.locator(".table tbody tr", { hasText: "ledger" }).first().focus();
  await page.keyboard.press(" ");
  await settle(page);
  assert.equal(await chosen(page), 101);

  await page.fill('[data-fk="vol-search"]', "LEDG");
  await settle(page);
  assert.deepEqual((await cells(page)).map((r) => r[0]), ["ledger", "ledger-copy"]);
  await page.fill('[data-fk="vol-search"]', "nothing like it");
  await settle(page);
  assert.deepEqual(await cells(page), []);
  assert.equal(await section(page).locator(".vol-name").textContent(), "ledger", "the chosen volume's section stays");
}));

test("a running resize: the banner in the table and the section, and the buttons it holds back", on(async ({ page, agent }) => {
  await choose(page, "ledger-copy");
  assert.equal(await button(page, "Move here").isDisabled(), false);
  assert.equal(await button(page, "Mount").isDisabled(), false);
  await agent.emit("volumes.progress", { volume_id: 104, resize: { state: "growing", index: 2, total: 5,
    text: "Uploading 3 GB before the drive grows; it is offline until the resize finishes." } });
  await settle(page);
  const row = page.locator(".table tr.resize-row");
  assert.equal(await row.count(), 2, "cad-disk and ledger-copy");
  assert.match(await row.nth(1).textContent(), /^Resizingstep 2 of 5Uploading 3 GB before the drive grows/);
  assert.equal(await row.nth(1).locator(".bar").getAttribute("aria-valuenow"), "40");
  assert.equal((await cells(page))[3][6], "resizing");
  assert.match(await section(page).locator(".resize-banner").textContent(), /step 2 of 5/);
  const held = [
    ["Move here", "ledger-copy is being resized: it can be moved once the resize finishes"],
    ["Mount", "ledger-copy is being resized: it is offline until the resize finishes, then Mount works again"],
    ["Resize", "A resize of ledger-copy is already running"],
    ["Free up space", "Uploads everything, then the appliance restarts without its write cache (the share is away for about a minute)"],
  ];
  for (const [label, title] of held) {
    assert.equal(await button(page, label).isDisabled(), true, label);
    assert.equal(await button(page, label).getAttribute("title"), title, label);
  }
  // A click on the banner row chooses its volume too.
  await row.first().click();
  await settle(page);
  assert.equal(await chosen(page), 103);
}));

test("the resize dialog: the current size and bad figures send nothing; an iSCSI disk is asked before it shrinks",
  on(async ({ page, agent, acct }) => {
    agent.set({ "volumes.resize": { remounted: true } });
    await button(page, "Resize").click();
    await page.waitForSelector(".dialog");
    assert.equal(await page.locator(".dialog .dlg-body").textContent(), "Now 200 GB. Whole GB only; the filesystem follows.");
    await answer(page, undefined, "Resize");
    for (const bad of ["0", "1.5", "abc"]) {
      await button(page, "Resize").click();
      await answer(page, bad, "Resize");
      assert.deepEqual(await texts(page, ".toast.error"), ["Whole GB only."], bad);
      await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    }
    assert.equal(agent.callsOf("volumes.resize").length, 0);

    // cad-disk's resize has finished.
    const done = (x) => Object.assign({}, x, { resize: {} });
    agent.set({ "volumes.list": acct.volumes.map(done), "volumes.status": (p) => done(acct.statuses[p.volume_id]) });
    await page.evaluate(() => VX.refresh());
    await choose(page, "cad-disk");
    await button(page, "Resize").click();
    await answer(page, 1100, "Resize");
    await until(() => agent.callsOf("volumes.resize").length === 1, "the grow");
    assert.equal(await page.locator(".dialog").count(), 0, "growing asks nothing more");
    assert.deepEqual(agent.callsOf("volumes.resize")[0].params, { volume_id: 103, size_bytes: 1100 * GIB });
    await button(page, "Resize").click();
    await answer(page, 900, "Resize");
    assert.equal(await page.locator(".dialog .dlg-heading").textContent(), "Shrink cad-disk to 900 GB?");
    await answer(page, undefined, "Cancel");
    assert.equal(agent.callsOf("volumes.resize").length, 1, "a cancelled shrink sends nothing");
  }));

test("Move here asks for a missing key before anything moves; a cancelled prompt sends nothing", on(async ({ page, agent }) => {
  await choose(page, "ledger-copy");
  assert.match(await section(page).locator(".key-block").textContent(), /key is NOT on this PC/);
  agent.set({ "appliance.move": {} });
  await button(page, "Move here").click();
  await answer(page, undefined, "Move here");
  assert.equal(await page.locator(".dialog .dlg-heading").textContent(), "Key of ledger-copy");
  await answer(page, undefined, "Cancel");
  await settle(page);
  assert.equal(agent.callsOf("appliance.move").length, 0);
  assert.equal(agent.callsOf("key.put").length, 0);
}, { answers: { keyInfo: () => ({ path: "", exists: false }) } }));

test("the key block: Reveal and Copy key with the key's owner; Paste key… saves and refreshes",
  on(async ({ page, agent, host }) => {
    await choose(page, "ledger-copy");
    const block = section(page).locator(".key-block");
    assert.match(await block.textContent(), /^Encrypted with a key only you hold · key on this PC\/home\/it\/\.velx\/velx-ledger\.key \(the key of ledger, which this copy was made from\) · back it up/);
    await block.locator("button", { hasText: "Copy key" }).click();
    await block.locator("button", { hasText: "Reveal" }).click();
    await settle(page);
    assert.deepEqual(host.callsOf("copyKey").map((c) => c.args), [["ledger"]]);
    assert.deepEqual(host.callsOf("revealPath").map((c) => c.args), [["/home/it/.velx/velx-ledger.key"]]);
    assert.ok((await texts(page, ".toast")).includes("Key copied."));

    // Without the key here: Paste key… puts it, and the refresh reads the key files again.
    host.answers.keyInfo = () => ({ path: "", exists: false });
    await page.evaluate(() => VX.refresh());
    await settle(page);
    assert.match(await block.textContent(), /key is NOT on this PC/);
    agent.set({ "key.put": { notice: "The key of ledger is on this PC." } });
    host.answers.keyInfo = () => ({ path: "/home/it/.velx/velx-ledger.key", exists: true });
    const refreshes = agent.callsOf("auth.status").length;
    await block.locator("button", { hasText: "Paste key…" }).click();
    await answer(page, "AAAA-key", "Save key");
    await until(() => agent.callsOf("auth.status").length > refreshes, "the refresh");
    await settle(page);
    assert.deepEqual(agent.callsOf("key.put")[0].params, { volume_id: 104, key: "AAAA-key" });
    assert.match(await block.textContent(), /key on this PC/);
  }, { answers: { copyKey: null, revealPath: null } }));

test("Delete clears the choice even when refused; an attached iSCSI disk has no Open in Explorer; its failure is a toast",
  on(async ({ page, agent }) => {
    await button(page, "Open in Explorer").click();
    await settle(page);
    assert.deepEqual(await texts(page, ".toast.error"), ["L: could not be opened"]);
    await choose(page, "cad-disk");
    assert.equal(await button(page, "Open in Explorer").count(), 0);
    assert.equal(await button(page, "Disconnect").count(), 1);
    assert.equal(await section(page).locator(".mount-line").textContent(), "PHYSICALDRIVE2   E");

    await choose(page, "scans");
    agent.set({ "volumes.remove": new Failure("scans is still uploading") });
    await section(page).locator("button", { hasText: "Delete volume…" }).click();
    await answer(page, undefined, "Delete");
    await until(() => agent.callsOf("volumes.remove").length === 1, "the delete");
    await settle(page);
    assert.equal(await chosen(page), 101, "the first volume is chosen again");
    assert.ok((await texts(page, ".toast.error")).includes("scans is still uploading"));
  }, { answers: { openPath: new Failure("L: could not be opened") } }));

test("orphans and ready copies: Remove, a copy without a moment, Make it a volume chooses the new volume",
  on(async ({ page, agent }) => {
    agent.set({ "recoveries.list_for_volume": (p) => (p.volume_id === 101 ? { recoveries: [
      { id: 7, name: "ledger-2026-12-20", state: "ready" }] } : { recoveries: [] }) });
    await page.evaluate(() => VX.refresh());
    await settle(page);
    const copies = page.locator("section.card", { hasText: "Copies ready to become volumes" });
    assert.match(await copies.textContent(), /ledger as it was at a chosen moment · fully copied/);

    const volumes = (await page.evaluate(() => VX.st.volumes)).concat([{ id: 130, name: "ledger-old", size_bytes: 200 * GIB,
      presentation_type: "smb", encryption: "managed", appliance: {}, resize: {} }]);
    agent.set({ "recovery.promote": { id: 130 }, "volumes.list": volumes, "appliance.remove": {} });
    await copies.locator("button", { hasText: "Make it a volume" }).click();
    assert.equal(await page.locator(".dialog input").inputValue(), "ledger-2026-12-20");
    await answer(page, "ledger-old", "Create volume");
    await until(() => page.evaluate(() => VX.st.selectedVolume === 130), "the new volume chosen");
    assert.deepEqual(agent.callsOf("recovery.promote").map((c) => [c.params, c.limit]),
      [[{ recovery_id: 7, new_name: "ledger-old" }, 600]]);

    const orphans = page.locator("section.card", { hasText: "Appliances with no volume in this account" });
    assert.match(await orphans.textContent(), /velx-old-share.*Exited \(0\) 3 days ago/);
    await orphans.locator("button", { hasText: "Remove" }).click();
    await answer(page, undefined, "Remove");
    await until(() => agent.callsOf("appliance.remove").length === 1, "the removal");
    assert.deepEqual(agent.callsOf("appliance.remove")[0].params, { container: "velx-old-share" });
    await settle(page);
    assert.ok((await texts(page, ".toast")).includes("velx-old-share removed"));
  }));

test("restore-point figures: read once per chosen volume, a listing keeps …, none in 24 h reads 0", on(async ({ page, agent }) => {
  const reads = () => agent.callsOf("restore_points.list").map((c) => c.params.volume_id);
  const figures = () => section(page).locator(".stat-v").allTextContents();
  assert.deepEqual(reads(), [101]);
  assert.deepEqual(agent.callsOf("restore_points.list")[0].params, { volume_id: 101, cached: true, since: "24h" });
  assert.deepEqual(await figures(), ["3 kept by the policy · 1 protected until Jan 1, 2027", "Dec 26", "512 MB of 50 GB", "0 B"]);
  await later(page, 31000);
  assert.deepEqual(reads(), [101], "the refresh reads no points");
  agent.set({ "restore_points.list": (p) => (p.volume_id === 102 ? { listing: true, note: "Listing." } : { recovery_points: [] }) });
  await choose(page, "scans");
  assert.deepEqual((await figures()).slice(0, 2), ["…", "…"]);
  await choose(page, "cad-disk");
  assert.deepEqual((await figures()).slice(0, 2), ["0", "none"]);
  await choose(page, "scans");
  await choose(page, "ledger");
  assert.deepEqual(reads(), [101, 102, 103, 102, 101]);
}));

test("screenshots: a resize running and a customer-keyed volume chosen", on(async ({ page }) => {
  await shots(page, "volumes", 2300);
}));

test("a long name is cut with an ellipsis and every column stays in the window; a bidi control is written out",
  on(async ({ page, agent, acct }) => {
    const long = "q".repeat(64);
    const longer = "customer-archive-".repeat(7).slice(0, 120);
    const turned = "report\u202Efdp.exe";
    agent.set({ "volumes.list": acct.volumes.concat([
      { id: 201, name: long, presentation_type: "smb", size_bytes: 10 * GIB },
      { id: 202, name: longer, presentation_type: "smb", size_bytes: 10 * GIB },
      { id: 203, name: turned, presentation_type: "smb", size_bytes: 10 * GIB },
    ]) });
    await page.evaluate(() => VX.refresh());
    await page.waitForSelector(".table >> text=" + long.slice(0, 10));
    // Every header cell inside the window, none scrolled off.
    const right = await page.evaluate(() => window.innerWidth);
    const heads = await page.$$eval(".table th", (ths) => ths.map((t) => [t.textContent, t.getBoundingClientRect().right]));
    for (const [label, edge] of heads) assert.ok(edge <= right, label + " ends at " + edge + " past " + right);
    const frame = await page.$eval(".table-frame", (f) => [f.scrollWidth, f.clientWidth]);
    assert.ok(frame[0] <= frame[1], "the table scrolls sideways: " + frame);
    for (const name of [long, longer]) {
      const cut = await page.$eval(".table b.cut[title='" + name + "']", (b) => [b.scrollWidth > b.clientWidth,
        getComputedStyle(b).textOverflow]);
      assert.deepEqual(cut, [true, "ellipsis"], name);
    }
    await shots(page, "volumes-long-names", 0);
    assert.equal(await page.$eval(".table b.cut[title='report\\\\u202efdp.exe']", (b) => b.textContent),
      "report\\u202efdp.exe");
    await choose(page, "report");
    assert.equal(await page.$eval(".vol-name", (n) => n.textContent), "report\\u202efdp.exe");
  }));
