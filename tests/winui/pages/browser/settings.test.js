// A volume's settings column on the shared account, mounted by a stand-in board: the pickers'
// rules and what Save sends, the rows read again only when the volume's saved values change, the
// collapse preview and history progress on their own clocks, collapse with its blockers and typed
// name, the retention cost, and the iSCSI card with its CHAP secret, CHAP change and portal.
"use strict";
const assert = require("node:assert/strict");
const { Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, later, texts, bodyText, shots } = require("../rig/boards");
const { account } = require("../fixtures/account");

const { test, on } = boardSuite();

const GIB = 1073741824;

// A settings row by its heading.
const rowOf = (page, title) => page.locator(".set-row", { has: page.locator("h3", { hasText: title }) });

// Types a value into a field and commits it, as leaving the field does.
async function setField(page, fk, value) {
  const field = page.locator(`[data-fk="${fk}"]`);
  await field.fill(String(value));
  await field.dispatchEvent("change");
  await settle(page);
}

const value = (page, fk) => page.locator(`[data-fk="${fk}"]`).inputValue();
const count = (agent, method) => agent.callsOf(method).length;

test("the compression picker's levels, what Save sends, and the restart the saved level waits for", on(async ({ page, agent }) => {
  const row = rowOf(page, "Upload compression");
  const pick = async (name) => { await row.locator(".seg button", { hasText: name }).click(); await settle(page); };
  await setField(page, "comp-101-level", 12);
  await pick("deflate");
  assert.equal(await value(page, "comp-101-level"), "6");
  assert.equal(await page.locator('[data-fk="comp-101-level"]').getAttribute("max"), "9");
  await pick("zstd");
  assert.equal(await value(page, "comp-101-level"), "3");
  assert.equal(await page.locator('[data-fk="comp-101-level"]').getAttribute("max"), "19");
  await setField(page, "comp-101-level", 6);
  await pick("deflate");
  assert.equal(await value(page, "comp-101-level"), "6");
  await pick("zstd");
  assert.equal(await value(page, "comp-101-level"), "3");

  // Off has no level; the saved level waits for the appliance's restart.
  await pick("off");
  assert.equal(await page.locator('[data-fk="comp-101-level"]').count(), 0);
  const saved = { compression: "off", level: 0, in_use: { compression: "zstd", level: 3 }, restart_needed: true,
    applies: "At the next start." };
  agent.set({ "volumes.compression.set": saved, "appliance.restart": {} });
  await row.locator("button", { hasText: "Save" }).click();
  await until(() => page.locator("text=The appliance still uses").count().then((n) => n > 0), "the restart line");
  assert.deepEqual(agent.callsOf("volumes.compression.set").map((c) => [c.params, c.limit]),
    [[{ volume_id: 101, compression: "off" }, 60]]);
  assert.equal(await row.locator("p.warn-text").textContent(), "Saved off. The appliance still uses zstd 3 until it restarts.");
  assert.equal(await row.locator("text=At the next start.").count(), 0, "no note while a restart is needed");

  const reads = count(agent, "volumes.compression");
  agent.set({ "volumes.compression": { compression: "off", in_use: { compression: "off" }, restart_needed: false } });
  await row.locator("button", { hasText: "Restart appliance" }).click();
  await until(() => count(agent, "appliance.restart") === 1, "the restart");
  await settle(page);
  assert.equal(count(agent, "volumes.compression"), reads, "the details wait 3 s after the restart");
  await page.clock.runFor(3000);
  await until(() => count(agent, "volumes.compression") > reads, "the read after the restart");
  assert.deepEqual(agent.callsOf("appliance.restart").map((c) => [c.params, c.limit]),
    [[{ container: "velx-ledger", volume_id: 101, name: "ledger" }, 3900]]);
  await settle(page);
  assert.deepEqual(await texts(page, ".toast"), ["appliance restarted with the new compression"]);
  assert.match(await row.textContent(), /In use: off\./);
}, { column: 101 }));

test("upload timing: the share type's default, the custom figures' clamps, and what the appliance still uses",
  on(async ({ page, agent }) => {
    const row = rowOf(page, "Upload timing");
    assert.equal(await value(page, "wb-101-profile"), "");
    assert.match(await row.textContent(), /Uploads wait 15 s after a block's last write and 5 s without any write, never longer than 10 min\./);
    agent.set({ "volumes.writeback.set": (p) => ({ default: p.profile === "default", profile: p.profile, quiet_seconds: 1,
      idle_seconds: 0, max_age_seconds: 420, in_use: { quiet_seconds: 15, idle_seconds: 5, max_age_seconds: 600 },
      applies: "A running appliance takes it within a second." }) });
    await row.locator("button", { hasText: "Save" }).click();
    await settle(page);
    assert.deepEqual(agent.callsOf("volumes.writeback.set")[0].params, { volume_id: 101, profile: "default" });

    await page.selectOption('[data-fk="wb-101-profile"]', "custom");
    await settle(page);
    await setField(page, "wb-101-quiet", 0);
    assert.equal(await value(page, "wb-101-quiet"), "1");
    await setField(page, "wb-101-idle", 0);
    await setField(page, "wb-101-max", 7);
    await row.locator("button", { hasText: "Save" }).click();
    await settle(page);
    assert.deepEqual(agent.callsOf("volumes.writeback.set")[1].params,
      { volume_id: 101, profile: "custom", quiet_seconds: 1, idle_seconds: 0, max_age_seconds: 420 });
    assert.equal(await row.locator("p.warn-text").textContent(), "The appliance still uses 15 s / 5 s / 10 min until it restarts.");
    assert.match(await row.textContent(), /A running appliance takes it within a second\./);
  }, { column: 101 }));

test("the rows read again only when the volume's saved values change", on(async ({ page, agent, acct }) => {
  const reads = ["volumes.compression", "volumes.writeback", "volumes.reclaim", "volumes.retention"];
  const counts = () => reads.map((m) => count(agent, m));
  assert.deepEqual(counts(), [1, 1, 1, 1]);
  await agent.emit("volumes.changed", acct.volumes);
  await settle(page);
  assert.deepEqual(counts(), [1, 1, 1, 1], "an unchanged list reads nothing");
  const changed = acct.volumes.map((v) => (v.id === 101 ? Object.assign({}, v, { compression_level: 9 }) : v));
  await agent.emit("volumes.changed", changed);
  await settle(page);
  assert.deepEqual(counts(), [2, 1, 1, 1]);
  const twice = acct.volumes.map((v) => (v.id === 101 ? Object.assign({}, v, { compression_level: 9, retention_days: 45 }) : v));
  await agent.emit("volumes.changed", twice);
  await settle(page);
  assert.deepEqual(counts(), [2, 1, 1, 2]);
  assert.equal(await value(page, "comp-101-level"), "9");
}, { column: 101 }));

test("the collapse preview is asked once a minute; the history progress every 5 s while active, else once a minute",
  on(async ({ page, agent }) => {
    const preview = () => agent.callsOf("history.collapse_preview").filter((c) => c.params.live === 0).length;
    const progress = () => count(agent, "history.progress");
    let active = true;
    agent.set({ "history.progress": () => ({ active: active, state: "running", summary: "Collapsing the history of ledger",
      examined: 5, to_examine: 20, lines: ["5 of 20 chunks examined"] }) });
    await page.evaluate(() => VX.historyProgressNow(101));
    await settle(page);
    const base = progress();
    assert.equal(await page.locator('.progress[role="status"] b').textContent(), "Collapsing the history of ledger");
    assert.equal(await page.locator(".progress .bar").getAttribute("aria-valuenow"), "25");
    await later(page, 4000);
    assert.equal(progress(), base);
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(progress(), base + 1, "asked again 5 s later while active");
    active = false;
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal(progress(), base + 2);
    // No longer active: redraws (the refresh's every 15 s among them) leave it for a minute.
    await later(page, 45000);
    assert.equal(progress(), base + 2);
    assert.equal(preview(), 1, "the preview waits for its minute too");
    await later(page, 16000);
    assert.equal(progress(), base + 3);
    assert.equal(preview(), 2);
  }, { column: 101 }));

test("collapse: a copy has no row, blockers are shown with one Close, and only the exact name collapses",
  on(async ({ page, agent }) => {
    let background = { can_collapse: false, blockers: [{ code: "is_recovery", message: "This volume is a copy." }] };
    let live = {};
    agent.set({ "history.collapse_preview": (p) => (p.live === 0 ? background : live) });
    // A copy made by a recovery: no row at all.
    assert.equal(await page.locator("text=Collapse history…").count(), 1);
    await later(page, 61000);
    assert.equal(await page.locator("text=Collapse history…").count(), 0);

    background = { can_collapse: true, blockers: [], last_collapse: { requested_at: "2026-12-20T10:00:00Z",
      before: "2026-12-19T00:00:00Z", by: "it@harbor-print.example" } };
    await later(page, 61000);
    assert.match(await page.locator(".collapse").textContent(),
      /^Last collapse: Dec 20, 2026, 5:00 AM · up to Dec 18, 2026, 7:00 PM · it@harbor-print\.example/);

    live = { can_collapse: false, blockers: [{ code: "write_stop", message: "Writes are stopped." },
      { code: "pinned", message: "A pinned snapshot holds the history." }] };
    await page.click("text=Collapse history…");
    await page.waitForSelector(".dialog");
    assert.equal(await page.locator(".dialog .dlg-body").innerText(),
      "Writes are stopped.\n\nA pinned snapshot holds the history.");
    assert.deepEqual(await texts(page, ".dialog button"), ["Close"]);
    await page.click(".dialog >> text=Close");
    assert.deepEqual(agent.callsOf("history.collapse_preview").filter((c) => c.params.live !== 0).map((c) => [c.params, c.limit]),
      [[{ volume_id: 101 }, 90]]);

    live = { can_collapse: true, confirmation: "Every restore point before now is folded into one.", confirm: "ledger" };
    agent.set({ "history.collapse": { message: "Collapsing the history of ledger.", volume: "ledger" },
      "history.progress": { active: true, state: "running", summary: "Collapsing" } });
    await page.click("text=Collapse history…");
    await page.waitForSelector('[data-fk="collapse-name"]');
    const button = page.locator(".dialog button.danger");
    for (const typed of ["Ledger", "ledger ", "ledge", ""]) {
      await page.fill('[data-fk="collapse-name"]', typed);
      assert.equal(await button.isDisabled(), true, JSON.stringify(typed));
    }
    assert.equal(count(agent, "history.collapse"), 0);
    await page.fill('[data-fk="collapse-name"]', "ledger");
    assert.equal(await button.isDisabled(), false);
    const progressBefore = count(agent, "history.progress");
    await page.press('[data-fk="collapse-name"]', "Enter");
    await until(() => count(agent, "history.collapse") === 1, "the collapse");
    assert.deepEqual(agent.callsOf("history.collapse").map((c) => [c.params, c.limit]),
      [[{ volume_id: 101, confirm: "ledger" }, 180]]);
    await settle(page);
    assert.ok((await texts(page, ".toast")).includes("Collapsing the history of ledger."));
    assert.ok(count(agent, "history.progress") > progressBefore, "the progress is asked at once");
  }, { column: 101 }));

test("retention: the cost follows the field without a redraw; pending and Save", on(async ({ page, agent }) => {
  const row = rowOf(page, "Keep daily checkpoints and snapshots");
  assert.equal(await row.locator(".cost").textContent(), "≈ 60 GB");
  agent.set({ "volumes.retention": { days: 30, daily_change_bytes: GIB, note: "Kept 30 days.", pending: true } });
  await page.evaluate(() => {
    VX.st.volumes = VX.st.volumes.map((v) => (v.id === 101 ? Object.assign({}, v, { retention_days: 31 }) : v));
    VX.render({});
  });
  await settle(page);
  assert.equal(await row.locator(".cost").textContent(), "≈ 30 GB");
  assert.match(await row.textContent(), /Kept 30 days\. Not in force yet: the hub has not taken it\./);
  const draws = await page.evaluate(() => window.draws);
  await page.locator('[data-fk="rt-days-101"]').fill("45");
  assert.equal(await row.locator(".cost").textContent(), "≈ 45 GB");
  assert.equal(await page.evaluate(() => window.draws), draws, "no redraw");
  await page.locator('[data-fk="rt-days-101"]').dispatchEvent("change");
  const taken = { days: 45, daily_change_bytes: GIB, note: "Kept 45 days.", pending: false };
  agent.set({ "volumes.retention.set": taken, "volumes.retention": taken });
  await row.locator("button", { hasText: "Save" }).click();
  await settle(page);
  assert.deepEqual(agent.callsOf("volumes.retention.set").map((c) => [c.params, c.limit]), [[{ volume_id: 101, days: 45 }, 60]]);
  assert.ok((await texts(page, ".toast")).includes("kept for 45 days from now on"));
  assert.doesNotMatch(await row.textContent(), /Not in force yet/);
}, { column: 101 }));

test("a volume without daily change figures shows no cost; reclaim words and Reclaim now", on(async ({ page, agent }) => {
  assert.equal(await rowOf(page, "Keep daily checkpoints and snapshots").locator(".cost").textContent(), "");
  const reclaim = rowOf(page, "Space reclaim");
  assert.equal(await reclaim.locator("button", { hasText: "Reclaim now" }).count(), 1);
  assert.match(await reclaim.textContent(), /On \(the default\) · the appliance trims its own filesystem\. Last reclaim: 6 GB at /);
  agent.set({ "volumes.reclaim.now": { reclaimed_bytes: 3 * GIB } });
  await reclaim.locator("button", { hasText: "Reclaim now" }).click();
  await until(() => page.locator("text=3 GB handed back; the store frees it at the next upload").count().then((n) => n === 1),
    "the reclaim note");
  assert.equal(count(agent, "volumes.reclaim"), 2, "read again after reclaiming");
  agent.set({ "volumes.reclaim.set": { enabled: false, default: false, in_use: { enabled: true }, applies: "At the next start." } });
  await reclaim.locator("button", { hasText: "Switch off" }).click();
  await settle(page);
  assert.deepEqual(agent.callsOf("volumes.reclaim.set")[0].params, { volume_id: 101, enabled: false });
  assert.equal(await reclaim.locator("p.warn-text").textContent(), "The appliance still runs with reclaim on until its next start.");
  assert.equal(await reclaim.locator("button", { hasText: "Switch on" }).count(), 1);
}, { column: 101, agent: { "volumes.retention": { days: 30, note: "Kept 30 days." } } }));

test("iSCSI: no Reclaim now, the secret masked until Show, Copy copies it, the commands keep their placeholder",
  on(async ({ page, agent, host }) => {
    assert.equal(await page.locator("text=Reclaim now").count(), 0);
    assert.match(await rowOf(page, "Space reclaim").textContent(), /the target advertises UNMAP in 4 MiB units\./);
    const secretRow = page.locator(".iscsi-row", { hasText: "CHAP secret" });
    assert.equal(await secretRow.locator(".mono").textContent(), "••••••••••••");
    await secretRow.locator("button", { hasText: "Copy" }).click();
    await secretRow.locator("button", { hasText: "Show" }).click();
    await settle(page);
    assert.equal(await secretRow.locator(".mono").textContent(), "Wq7-answer-secret");
    assert.equal(await secretRow.locator("text=from the appliance's log").count(), 0);
    await page.locator(".iscsi-row", { hasText: "Portal" }).first().locator("button", { hasText: "Copy" }).click();
    await settle(page);
    assert.deepEqual(host.callsOf("copy").map((c) => c.args[0]), ["Wq7-answer-secret", "127.0.0.1:3260"]);
    assert.equal(count(agent, "volumes.iscsi.local"), 0, "the log is read only without a secret");
    await page.click("summary >> text=Linux");
    assert.match(await page.locator("details pre").first().textContent(), /-v '<CHAP secret>'/);
    await shots(page, "settings-iscsi", 2000);
  }, { column: 103, agent: { "volumes.iscsi": Object.assign(account().agent["volumes.iscsi"]({ volume_id: 103 }),
    { chap_password: "Wq7-answer-secret" }) } }));

test("iSCSI: a secret from the log fills the commands; a failing CHAP change starts the appliance; the portal",
  on(async ({ page, agent }) => {
    const secretRow = page.locator(".iscsi-row", { hasText: "CHAP secret" });
    assert.match(await secretRow.textContent(), /from the appliance's log/);
    await page.click("summary >> text=Windows (PowerShell as Administrator)");
    assert.match(await page.locator("details[open] pre").textContent(), /-ChapSecret 's3cr3t-from-log'/);

    let tries = 0;
    agent.set({
      "volumes.iscsi.set": (p) => {
        if (p.chap !== undefined && ++tries === 1) return new Failure("the appliance is not running");
        return { target: "iqn.2026-12.example.velx:cad-disk", portal: p.portal || "127.0.0.1", port: 3260,
          portal_is_set: !!p.portal, lun: 0, chap: p.chap !== undefined ? p.chap : false, commands: {}, notes: [] };
      },
      "appliance.deploy": {},
    });
    await page.locator(".toggle", { hasText: "Require CHAP" }).click();
    await until(() => agent.callsOf("volumes.iscsi.set").length === 2, "the change made again");
    assert.deepEqual(agent.calls.filter((c) => ["volumes.iscsi.set", "appliance.deploy"].includes(c.method))
      .map((c) => [c.method, c.params, c.limit]), [
      ["volumes.iscsi.set", { volume_id: 103, chap: false }, 90],
      ["appliance.deploy", { volume_id: 103 }, 1800],
      ["volumes.iscsi.set", { volume_id: 103, chap: false }, 90],
    ]);
    await settle(page);
    assert.deepEqual(await texts(page, ".toast"), ["Starting the appliance so the CHAP change can be applied…",
      "CHAP is off: the target is open."]);
    assert.match(await bodyText(page), /Off: an open target, no login\./);

    // This PC's address: an empty answer is an error; an address fills the field, Save sends it.
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    let address = "";
    agent.host.answers.lanAddress = () => address;
    await page.click("text=This PC's address");
    await settle(page);
    assert.deepEqual(await texts(page, ".toast.error"), ["This PC's network address could not be read."]);
    address = "192.168.7.4";
    await page.click("text=This PC's address");
    await settle(page);
    assert.equal(await value(page, "iscsi-portal-103"), "192.168.7.4");
    await page.press('[data-fk="iscsi-portal-103"]', "Enter");
    await settle(page);
    assert.deepEqual(agent.callsOf("volumes.iscsi.set").slice(-1)[0].params, { volume_id: 103, portal: "192.168.7.4" });
    assert.ok((await texts(page, ".toast")).includes("Portal saved. Other machines log in to 192.168.7.4."));
  }, { column: 103 }));

test("screenshots of an SMB volume's column", on(async ({ page }) => {
  await shots(page, "settings-smb", 1500);
}, { column: 101 }));
