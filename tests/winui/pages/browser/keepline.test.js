// The Keepline board on the shared account: reading the stored policy (and what is not read),
// the plan shown, an off-list tier value, when Save works and what it sends, the lock warning,
// pinning, no volumes, and answers for a volume no longer shown.
"use strict";
const assert = require("node:assert/strict");
const { after: later } = require("../rig/fake-agent");
const { boardSuite, until, settle, texts, shots } = require("../rig/boards");

const { test, on } = boardSuite();

async function enter(page) {
  await page.evaluate(() => VX.go("policy"));
  await page.waitForSelector("text=Keep a restore point…");
  await settle(page);
}

const values = (page) => page.evaluate(() => VX.pol.values.slice());
const head = (page) => page.locator(".plan-name").textContent();
const saveButton = (page) => page.locator("button", { hasText: "Save policy" });
const tier = (page, i) => page.locator(`[data-fk="pol-tier-${i}"]`);

test("the stored policy: blanks after commas read the same; five or seven numbers, a negative or a word are not read",
  on(async ({ page, agent }) => {
    let output = "720, 24, 7, 4, 6, 1";
    agent.set({ "history.show": () => ({ output: output }) });
    await enter(page);
    assert.equal(await head(page), "Standard");
    assert.equal(await page.locator(".choice.on strong").textContent(), "Standard recommended");
    assert.equal(await saveButton(page).isDisabled(), true, "the stored plan leaves Save disabled");
    await page.selectOption('[data-fk="pol-tier-0"]', "60");
    await settle(page);
    assert.equal(await head(page), "Custom");
    assert.equal(await saveButton(page).isDisabled(), false);
    for (const text of ["60,12,3,1,1", "60,12,3,1,1,0,0", "60,12,-3,1,1,0", "60,12,three,1,1,0"]) {
      output = text;
      const n = agent.callsOf("history.show").length;
      await page.evaluate(() => VX.go("policy"));
      await until(() => agent.callsOf("history.show").length === n + 1, "the read");
      await settle(page);
      assert.deepEqual(await values(page), [60, 24, 7, 4, 6, 1], text);
    }
    await page.selectOption('[data-fk="pol-tier-0"]', "720");
    await settle(page);
    assert.equal(await saveButton(page).isDisabled(), true, "a change undone disables Save again");
    assert.equal(agent.callsOf("history.show").length, 5, "every visit reads the policy");
    assert.deepEqual(agent.callsOf("history.collapse_preview").filter((c) => c.params.live === 0 && c.limit === 30)
      .map((c) => c.params.volume_id).slice(-5), [101, 101, 101, 101, 101]);
  }));

test("a stored tier value outside the choices; Save sends the six numbers and asks the progress at once",
  on(async ({ page, agent }) => {
    agent.set({ "history.show": { output: "90,24,7,4,6,1" }, "history.set": {},
      "history.progress": { active: true, state: "running", summary: "Applying the new policy to ledger" } });
    await enter(page);
    assert.equal(await head(page), "Custom");
    assert.equal(await page.locator(".choice.on").count(), 0);
    assert.deepEqual(await tier(page, 0).locator("option").allTextContents(),
      ["not kept", "1 hour", "6 hours", "12 hours", "24 hours", "48 hours", "90 minutes"]);
    assert.equal(await tier(page, 0).inputValue(), "90");
    assert.equal(await page.locator(".tier").first().locator(".mono").textContent(), "90 minutes");
    assert.equal(await tier(page, 0).getAttribute("aria-label"), "Keep a point every second for");

    await page.locator(".choice", { hasText: "Extended" }).click();
    await settle(page);
    assert.equal(await head(page), "Extended");
    assert.equal(agent.callsOf("history.set").length, 0, "nothing is sent before Save");
    const asked = agent.callsOf("history.progress").length;
    await saveButton(page).click();
    await until(() => agent.callsOf("history.set").length === 1, "the save");
    assert.deepEqual(agent.callsOf("history.set").map((c) => [c.params, c.limit]),
      [[{ volume_id: 101, policy: "2880,72,30,12,12,3" }, 120]]);
    await settle(page);
    assert.ok(agent.callsOf("history.progress").length > asked, "the progress is asked at once");
    assert.equal(await saveButton(page).isDisabled(), true);
    assert.ok((await texts(page, ".toast")).includes("policy saved"));
    assert.equal(await page.locator('.progress[role="status"]').textContent(), "Applying the new policy to ledger");

    // Reset puts the Standard numbers back and sends nothing.
    await page.click("text=Reset to standard");
    await settle(page);
    assert.deepEqual(await values(page), [720, 24, 7, 4, 6, 1]);
    assert.equal(agent.callsOf("history.set").length, 1);
    await shots(page, "keepline", 1000);
  }));

test("the lock warning: only with all six at 0, singular for one day, none for 0 days", on(async ({ page, agent }) => {
  let lock = 1;
  agent.set({ "history.show": { output: "0,0,0,0,0,0" },
    "history.collapse_preview": () => ({ lock_days: lock, can_collapse: true }) });
  await enter(page);
  assert.equal(await head(page), "No history");
  assert.equal(await page.locator('[role="alert"]').textContent(), "Every version is locked for 1 day after it is " +
    "written, so a shorter policy frees space gradually and even “no history” keeps the last 1 day.");
  await page.selectOption('[data-fk="pol-tier-5"]', "1");
  await settle(page);
  assert.equal(await page.locator('[role="alert"]').count(), 0);
  lock = 0;
  await page.evaluate(() => VX.go("policy"));
  await until(() => page.evaluate(() => VX.pol.values.every((n) => n === 0)), "the policy read again");
  await settle(page);
  assert.equal(await page.locator('[role="alert"]').count(), 0);
}));

test("Pin this moment sends today's short date; the volume list switches the board", on(async ({ page, agent }) => {
  agent.set({ "volumes.snapshots": {}, "history.show": (p) => ({ output: p.volume_id === 102 ? "60,12,3,1,1,0" : "720,24,7,4,6,1" }) });
  await enter(page);
  await page.click("text=Pin this moment");
  await until(() => agent.callsOf("volumes.snapshots").length === 1, "the pin");
  const today = await page.evaluate(() => VX.shortDate(new Date()));
  assert.match(today, /^[A-Z][a-z]{2} \d{1,2}$/);
  assert.deepEqual(agent.callsOf("volumes.snapshots").map((c) => [c.params, c.limit]),
    [[{ volume_id: 101, label: "pinned " + today }, 300]]);
  const list = page.locator('[data-fk="pol-volume"]');
  assert.equal(await list.getAttribute("aria-label"), "Volume");
  assert.deepEqual(await list.locator("option").allTextContents(), ["ledger", "scans", "cad-disk", "ledger-copy"]);
  await page.selectOption('[data-fk="pol-volume"]', "102");
  await until(() => page.evaluate(() => VX.pol.saved.join() === "60,12,3,1,1,0"), "the policy of scans");
  assert.equal(await head(page), "Light");
}));

test("an answer for a volume no longer shown is dropped", on(async ({ page, agent }) => {
  agent.set({
    "history.show": (p) => (p.volume_id === 101 ? later(600, { output: "0,0,0,0,0,0" }) : { output: "60,12,3,1,1,0" }),
    "history.collapse_preview": (p) => (p.volume_id === 101 ? later(600, { lock_days: 9 }) : { lock_days: 0 }),
  });
  await enter(page);
  await page.selectOption('[data-fk="pol-volume"]', "102");
  await until(() => page.evaluate(() => VX.pol.saved.join() === "60,12,3,1,1,0"), "the policy of scans");
  await new Promise((r) => setTimeout(r, 800));
  await settle(page);
  assert.deepEqual(await page.evaluate(() => [VX.pol.values, VX.pol.saved, VX.pol.lockDays, VX.pol.loadedFor]),
    [[60, 12, 3, 1, 1, 0], [60, 12, 3, 1, 1, 0], 0, 102]);
  assert.equal(await head(page), "Light");
}));

test("no volumes: no list, Save and Pin disabled, nothing read", on(async ({ page, agent }) => {
  await enter(page);
  assert.equal(agent.calls.filter((c) => ["history.show", "history.collapse_preview"].includes(c.method)).length, 0);
  assert.equal(await page.locator('[data-fk="pol-volume"]').count(), 0);
  assert.equal(await saveButton(page).isDisabled(), true);
  assert.equal(await page.locator("button", { hasText: "Pin this moment" }).isDisabled(), true);
}, { agent: { "volumes.list": [] } }));
