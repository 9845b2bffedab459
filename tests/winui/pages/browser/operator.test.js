// The Operator section with an operator's sign-in: the tabs, the users tab with its actions and
// typed deletion, the tokens tab, the exports tab in both editions and the reports tab.
"use strict";
const assert = require("node:assert/strict");
const { Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, texts, snap, dismissToasts } = require("../rig/boards");
const { operator } = require("../fixtures/operator");

const { test, on } = boardSuite({ agent: operator().answers });
const SELF_HOSTED = { answers: { info: { os: "linux", key_dir: ".velx-selfhosted", self_hosted: true, command: "velx-sh" } } };

async function tab(page, name) {
  await page.evaluate(() => VX.go("operator"));
  await page.waitForSelector("h1 >> text=Operator");
  await page.locator(".seg button", { hasText: name }).click();
  await settle(page);
}

const dialog = (page) => page.locator(".dialog").last();
const press = (page, label) => dialog(page).locator("button", { hasText: label }).click();
const row = (page, text) => page.locator(".list-row", { hasText: text });
const params = (agent, method) => agent.callsOf(method).map((c) => [c.params, c.limit]);

test("the section: only for an operator, five tabs, the hubs tab first; users with their actions and accounts",
  on(async ({ page, agent }) => {
    assert.deepEqual(await texts(page, ".nav-item"), ["Volumes", "Driftglass", "Keepline", "Get a copy of my data",
      "Directory & access", "Storage", "Account & engine", "Operator", "Advanced"]);
    await page.evaluate(() => VX.go("operator"));
    await page.waitForSelector("h2 >> text=Hubs");
    assert.deepEqual(await texts(page, ".seg button"), ["Hubs", "Users", "Tokens", "Exports", "Reports"]);
    await tab(page, "Users");
    assert.deepEqual(params(agent, "admin.users.list"), [[{ state: "all" }, 60]]);
    assert.deepEqual(await texts(page, ".list-row b"), ["new@harbor-print.example", "ops@vellumix.example",
      "old@quay.example"]);
    assert.equal(await row(page, "new@").locator(".small").textContent(), "Harbor Print · pending · Dec 26");
    assert.deepEqual(await row(page, "new@").locator("button").allTextContents(), ["Approve", "Reject", "Delete"]);
    assert.deepEqual(await row(page, "ops@").locator("button").allTextContents(), [], "an operator has no Delete");
    assert.deepEqual(await row(page, "old@").locator("button").allTextContents(), [], "no is_admin, no Delete");
    assert.deepEqual(await texts(page, ".card .kv"), ["Harbor Print2.0 TB purchased · 1.9 TB allocated · active",
      "Quay Books512 GB purchased · 0 GB allocated · closed"]);
    await snap(page, "operator-users");

    agent.set({ "admin.users.approve": {}, "admin.users.delete": {} });
    const reads = agent.callsOf("admin.users.list").length;
    await row(page, "new@").locator("button", { hasText: "Approve" }).click();
    await until(() => agent.callsOf("admin.users.list").length === reads + 1, "the users read again");
    assert.deepEqual(params(agent, "admin.users.approve"), [[{ user_id: 5 }, 120]]);
    for (const word of ["delete", " DELETE"]) {
      await row(page, "new@").locator("button", { hasText: "Delete" }).click();
      assert.equal(await dialog(page).locator("h2").textContent(), "Delete new@harbor-print.example?");
      await dialog(page).locator("input").fill(word);
      await press(page, "Delete");
      await settle(page);
    }
    assert.equal(agent.callsOf("admin.users.delete").length, 0, "only the exact word deletes");
    await row(page, "new@").locator("button", { hasText: "Delete" }).click();
    await dialog(page).locator("input").fill("DELETE");
    await press(page, "Delete");
    await until(() => agent.callsOf("admin.users.delete").length === 1, "the deletion");
    assert.deepEqual(params(agent, "admin.users.delete"), [[{ user_id: 5, confirm_email: "new@harbor-print.example" }, 120]]);

    // A failed list keeps the rows and says why.
    agent.set({ "admin.users.list": new Failure("the control plane is restarting") });
    await tab(page, "Users");
    assert.equal(await page.locator('.main p.alert[role="alert"]').textContent(), "the control plane is restarting");
    assert.equal(await page.locator(".list-row").count(), 3);
  }));

test("tokens: revoked ones only with Show revoked; Revoke asks, then reads again; Prune", on(async ({ page, agent }) => {
  agent.set({ "admin.tokens.revoke": {}, "admin.tokens.prune": {} });
  await tab(page, "Tokens");
  assert.deepEqual(await texts(page, ".list-row b"), ["desktop:HARBOR-PC", "(no label)"]);
  assert.equal(await row(page, "(no label)").locator(".small").textContent(),
    "old@quay.example · created Mar 1 · never expires");
  await page.locator(".toggle", { hasText: "Show revoked" }).click();
  await settle(page);
  assert.equal(await row(page, "nas").locator(".small").textContent(),
    "it@harbor-print.example · created Jan 1 · never expires · revoked");
  assert.equal(await row(page, "nas").locator("button").count(), 0);
  await snap(page, "operator-tokens");
  const reads = agent.callsOf("admin.tokens.list").length;
  await row(page, "(no label)").locator("button", { hasText: "Revoke" }).click();
  assert.equal(await dialog(page).locator("p").textContent(), "(no label) of old@quay.example stops working now.");
  await press(page, "Revoke");
  await until(() => agent.callsOf("admin.tokens.list").length === reads + 1, "the tokens read again");
  assert.deepEqual(params(agent, "admin.tokens.revoke"), [[{ token_id: 42 }, 60]]);
  await page.locator(".main button", { hasText: "Prune revoked" }).click();
  await until(() => agent.callsOf("admin.tokens.list").length === reads + 2, "read after the prune");
  assert.deepEqual(params(agent, "admin.tokens.prune"), [[{}, 120]]);
}));

test("exports: the download command with its link quoted and Mark shipped on a ready media order; tracking refused " +
  "below three characters; a shipped order; the list from jobs", on(async ({ page, agent }) => {
  agent.set({ "admin.exports.ship": {}, "admin.exports.delete": {} });
  await tab(page, "Exports");
  assert.equal(await page.locator(".card h2").textContent(), "Copies and media orders");
  const ready = page.locator(".tinted").nth(0);
  assert.equal(await ready.locator("b.mono").textContent(), "#12 · Harbor Print · ledger");
  assert.equal(await ready.locator("p.set-line").first().textContent(), "ready to write · SSD 1 TB · $149.00");
  assert.equal(await ready.locator("pre").textContent(),
    "velx export download 'https://dl.vellumix.example/x/12?sig=a&exp=1' --to ~/orders/12");
  assert.deepEqual(await ready.locator(".row button").allTextContents(), ["Mark shipped", "Remove"]);
  const shipped = page.locator(".tinted").nth(1);
  assert.equal(await shipped.locator("pre").count(), 0);
  assert.deepEqual(await shipped.locator(".row button").allTextContents(), ["Remove from the list"]);
  assert.match(await shipped.innerText(), /Tracking\s+1Z999 · shipped Sat, Dec 19 · 05:00:00/);
  assert.equal(await page.locator(".tinted").nth(2).locator("pre").textContent(), "https://dl.vellumix.example/x/10");
  await snap(page, "operator-exports", 1300);

  const reads = agent.callsOf("admin.exports.list").length;
  await ready.locator("button", { hasText: "Mark shipped" }).click();
  await dialog(page).locator("input").fill(" 1Z ");
  await press(page, "Mark shipped");
  await page.waitForSelector(".toast.error >> text=a tracking number is needed (3 characters or more)");
  assert.equal(agent.callsOf("admin.exports.ship").length, 0);
  await dismissToasts(page);
  await ready.locator("button", { hasText: "Mark shipped" }).click();
  await dialog(page).locator("input").fill("1Z9");
  await press(page, "Mark shipped");
  await until(() => agent.callsOf("admin.exports.list").length === reads + 1, "the orders read again");
  assert.deepEqual(params(agent, "admin.exports.ship"), [[{ job_id: 12, tracking: "1Z9" }, 60]]);

  await shipped.locator("button", { hasText: "Remove from the list" }).click();
  assert.equal(await dialog(page).locator("h2").textContent(), "Remove from the list order #11?");
  assert.equal(await dialog(page).locator("p").textContent(), "The order is finished; this takes it off the list for good.");
  await press(page, "Remove from the list");
  await until(() => agent.callsOf("admin.exports.delete").length === 1, "the removal");
  assert.deepEqual(params(agent, "admin.exports.delete"), [[{ job_id: 11 }, 120]]);

  agent.set({ "admin.exports.list": { exports: [], jobs: [{ id: 3, volume: "old", state: "expired", delivery: "link" }] } });
  await tab(page, "Exports");
  assert.deepEqual(await texts(page, ".tinted b.mono"), ["#3 ·  · old"]);
}));

test("exports in the self-hosted edition are headed Copies", on(async ({ page }) => {
  await tab(page, "Exports");
  assert.equal(await page.locator(".card h2").textContent(), "Copies");
  assert.match(await page.locator(".tinted").nth(0).locator("pre").textContent(), /^velx-sh export download '/);
}, SELF_HOSTED));

test("reports: Open closes any other and shows the context in key order and the trace; deleting the open one closes it",
  on(async ({ page, agent }) => {
    agent.set({ "admin.diagnostics.delete": {} });
    await tab(page, "Reports");
    const first = page.locator(".report").nth(0);
    assert.match(await first.innerText(), /#881\s+mount\.attach\s+it@harbor-print\.example\s+desktop-windows 1\.8\.2 · windows amd64/);
    assert.match(await page.locator(".report").nth(1).innerText(), /#880\s+manual\s+Quay Books/);
    await first.locator("button", { hasText: "Open" }).click();
    await page.waitForSelector("text=signed_in: true");
    assert.deepEqual(await first.locator("p.mono").allTextContents(), ["app: desktop-windows", "engine: Running",
      "signed_in: true"]);
    assert.equal(await first.locator("pre").textContent(), "step 1\nstep 2: no free drive letter");
    await snap(page, "operator-reports");
    await page.locator(".report").nth(1).locator("button", { hasText: "Open" }).click();
    await until(() => page.evaluate(() => VX.rp.open === 880), "the other opened");
    assert.equal(await first.locator("pre").count(), 0, "the first closed");
    assert.deepEqual(params(agent, "admin.diagnostics.get").map((p) => p[0].report_id), [881, 880]);
    await page.locator(".report").nth(1).locator("button", { hasText: "Delete" }).click();
    await until(() => agent.callsOf("admin.diagnostics.delete").length === 1, "the deletion");
    await settle(page);
    assert.equal(await page.evaluate(() => VX.rp.open), 0);
    assert.ok((await texts(page, ".toast")).includes("report #880 deleted"));
  }));
