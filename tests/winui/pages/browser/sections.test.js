// The storage, directory and advanced boards on the shared account: the stores listed with what
// uses them, removing one and the failed read, the store form in place of its button; the
// Kerberos line with and without its check; the operations listed, the form's parameters, the
// question before a destructive one, the answer or failure shown, and the theme buttons.
"use strict";
const assert = require("node:assert/strict");
const { Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, texts, snap } = require("../rig/boards");
const { account } = require("../fixtures/account");

const { test, on } = boardSuite();

async function enter(page, section, title) {
  await page.evaluate((s) => VX.go(s), section);
  await page.waitForSelector("h1 >> text=" + title);
  await settle(page);
}

const dialog = (page) => page.locator(".dialog").last();
const button = (page, label) => page.locator(".main button", { hasText: label });
const params = (agent, method) => agent.callsOf(method).map((c) => [c.params, c.limit]);


const STORES = [
  { id: 3, name: "harbor-archive", state: "verified", provider: "aws", bucket: "velx-archive",
    endpoint_url: "https://s3.us-east-1.amazonaws.com", features: ["versioning", "Object Lock"], warnings: [],
    volumes: [{ id: 103, name: "cad-disk" }] },
  { id: 4, name: "lab-minio", state: "unreachable", provider: "minio", bucket: "lab", endpoint_url: "https://minio.lab.example",
    features: [], warnings: ["Object Lock is off: history can be deleted from this bucket."], volumes: [] },
];

test("storage: the stores with their users, Remove only while unused, a failed read keeps the list, the store form",
  on(async ({ page, agent }) => {
    let list = STORES;
    agent.set({ "stores.list": () => list, "stores.delete": {} });
    await enter(page, "storage", "Storage");
    assert.equal(await page.locator(".main p.lead").textContent(), "Volumes live on Vellumix storage unless you choose " +
      "one of your own S3 stores when you create them.");
    const rows = page.locator(".store");
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => Array.from(e.querySelectorAll("b, .pill, p"))
      .map((x) => x.textContent))), [
      ["harbor-archive", "verified", "Amazon S3 · velx-archive · https://s3.us-east-1.amazonaws.com",
        "versioning · Object Lock", "1 volume"],
      ["lab-minio", "unreachable", "Your own S3-compatible store · lab · https://minio.lab.example",
        "Object Lock is off: history can be deleted from this bucket.", "no volumes"]]);
    assert.equal(await rows.nth(1).locator(".pill.warn").count(), 1);
    const used = rows.nth(0).locator("button", { hasText: "Remove" });
    assert.equal(await used.isDisabled(), true);
    assert.equal(await used.getAttribute("title"), "A volume still uses this store");
    assert.equal(await rows.nth(1).locator("button").getAttribute("title"), null);
    assert.equal(agent.callsOf("stores.list").slice(-1)[0].limit, 60);
    await page.setViewportSize({ width: 1180, height: 900 });
    await snap(page, "storage");

    const reads = agent.callsOf("stores.list").length;
    await rows.nth(1).locator("button", { hasText: "Remove" }).click();
    assert.equal(await dialog(page).locator("h2").textContent(), "Remove store lab-minio?");
    list = new Failure("the control plane is restarting");
    await dialog(page).locator("button", { hasText: "Remove" }).click();
    await until(() => agent.callsOf("stores.list").length === reads + 1, "the list read again");
    await settle(page);
    assert.deepEqual(params(agent, "stores.delete"), [[{ store_id: 4 }, 120]]);
    assert.ok((await texts(page, ".toast")).includes("removed"));
    assert.equal(await page.locator('.main p.alert[role="alert"]').textContent(), "the control plane is restarting");
    assert.equal(await rows.count(), 2, "the list is kept");

    await button(page, "+ Add a store").click();
    await page.waitForSelector('[data-fk="sto-form-name"]');
    assert.equal(await button(page, "+ Add a store").count(), 0, "the form stands in place of its button");
    await button(page, "Cancel").click();
    await settle(page);
    assert.equal(await page.locator('[data-fk="sto-form-name"]').count(), 0);
    assert.equal(await button(page, "+ Add a store").count(), 1);
  }));

test("storage: saving a store closes the form and reads the list again; no stores", on(async ({ page, agent }) => {
  agent.set({ "stores.list": [], "stores.create": { id: 9 } });
  await enter(page, "storage", "Storage");
  assert.equal(await page.locator(".card", { hasText: "Your stores" }).locator("p").textContent(), "None registered yet.");
  await button(page, "+ Add a store").click();
  await page.fill('[data-fk="sto-form-name"]', "offsite");
  await page.fill('[data-fk="sto-form-bucket"]', "velx-offsite");
  const reads = agent.callsOf("stores.list").length;
  await button(page, "Save store").click();
  await until(() => agent.callsOf("stores.list").length === reads + 1, "the list read again");
  await settle(page);
  assert.equal(await page.locator('[data-fk="sto-form-name"]').count(), 0);
}));

test("directory: without a kerberos check the unmarked line; with one, marked and its info", on(async ({ page, agent }) => {
  await enter(page, "directory", "Directory & access");
  const items = () => page.locator(".card", { hasText: "This PC" }).locator(".check")
    .evaluateAll((els) => els.map((e) => e.innerText.split("\n")));
  assert.deepEqual(await items(), [
    ["○", "Kerberos", "Not used by Vellumix on this PC. SMB volumes are mounted with a password the app handles for you."],
    ["○", "Domain", "Vellumix does not read this PC's domain membership yet. Joining a domain is done in Windows Settings " +
      "and needs an administrator."]]);
  assert.deepEqual(await texts(page, ".card .kv"), ["Directory-backed sharescoming with enterprise plans",
    "Access rules from directory groupscoming with enterprise plans"]);
  assert.deepEqual(params(agent, "preflight.run").slice(-1), [[{}, 60]]);
  await page.setViewportSize({ width: 1180, height: 760 });
  await snap(page, "directory");
  agent.set({ "preflight.run": account().agent["preflight.run"].concat([{ name: "kerberos", ok: true,
    info: "HARBOR.EXAMPLE, ticket until 18:00" }]) });
  await enter(page, "directory", "Directory & access");
  await until(async () => (await items())[0][0] === "✓", "the check read");
  assert.deepEqual((await items())[0], ["✓", "Kerberos", "Configured: HARBOR.EXAMPLE, ticket until 18:00"]);
  // A failed read leaves the checks as they were.
  agent.set({ "preflight.run": new Failure("busy") });
  await enter(page, "directory", "Directory & access");
  assert.equal((await items())[0][0], "✓");
}));

const RETIRE = { name: "volumes.retire_cache", http: "POST", path: "/v1/volumes/{volume_id}/retire-cache",
  params: ["volume_id"], admin: false };

test("advanced: the operations of a customer, the form's parameters, the question, the answer and the failure",
  on(async ({ page, agent }) => {
    let answer = { id: 101, name: "ledger" };
    agent.set({ "methods.list": account().agent["methods.list"].concat([RETIRE]),
      "volumes.status": (p, call) => (call.limit === 600 ? answer : account().statuses[p.volume_id]),
      "volumes.retire_cache": new Failure("the appliance is not running"), "stores.delete": null });
    await enter(page, "advanced", "Advanced");
    assert.deepEqual(await texts(page, ".adv-name"), ["account", "stores.delete", "volumes.list", "volumes.retire_cache",
      "volumes.status"]);
    assert.equal(await page.locator(".adv-form").textContent(), "Every operation, as the velx command sees it. Pick one.");
    assert.equal(await page.locator("main.main.full").count(), 1, "the board fills the main area");

    await page.locator(".adv-item", { hasText: "volumes.status" }).click();
    assert.equal(await page.locator(".adv-form .mono").first().textContent(), "GET /v1/volumes/{volume_id}/status");
    await page.fill('[data-fk="adv-json"]', '{"volume_id": 7, "cached": true}');
    await page.fill('[data-fk="adv-param-volume_id"]', "101");
    await button(page, "Run").click();
    await page.waitForSelector(".adv-out >> text=ledger");
    const run = agent.callsOf("volumes.status").filter((c) => c.limit === 600);
    assert.deepEqual(run.map((c) => c.params), [{ volume_id: "101", cached: true }]);
    assert.equal(await page.locator(".adv-out").textContent(), '{\n  "id": 101,\n  "name": "ledger"\n}');
    await page.setViewportSize({ width: 1180, height: 760 });
    await snap(page, "advanced");

    await page.fill('[data-fk="adv-json"]', "[1, 2]");
    answer = null;
    await button(page, "Run").click();
    await until(() => agent.callsOf("volumes.status").filter((c) => c.limit === 600).length === 2, "the second run");
    await page.waitForSelector(".adv-out >> text={}");
    assert.deepEqual(agent.callsOf("volumes.status").filter((c) => c.limit === 600)[1].params, { volume_id: "101" });

    // Picking another clears the fields and the output; a POST named with "retire" asks first.
    await page.locator(".adv-item", { hasText: "volumes.retire_cache" }).click();
    assert.equal(await page.locator('[data-fk="adv-param-volume_id"]').inputValue(), "");
    assert.equal(await page.locator(".adv-out").count(), 0);
    await page.fill('[data-fk="adv-param-volume_id"]', "102");
    await button(page, "Run").click();
    assert.equal(await dialog(page).locator("h2").textContent(), "Run volumes.retire_cache?");
    await dialog(page).locator("button", { hasText: "Cancel" }).click();
    await settle(page);
    assert.equal(agent.callsOf("volumes.retire_cache").length, 0);
    await button(page, "Run").click();
    await dialog(page).locator("button", { hasText: "Run" }).click();
    await page.waitForSelector(".adv-out >> text=error: the appliance is not running");
    assert.deepEqual(params(agent, "volumes.retire_cache"), [[{ volume_id: "102" }, 600]]);
  }));

test("advanced: operator-only names only for an operator; the theme buttons", on(async ({ page, agent }) => {
  agent.set({ "auth.status": Object.assign({}, account().agent["auth.status"], { is_admin: true }) });
  await page.evaluate(() => VX.refresh());
  await enter(page, "advanced", "Advanced");
  await until(async () => (await texts(page, ".adv-name")).includes("admin.hubs.list"), "the operator's list");
  assert.deepEqual(await texts(page, ".adv-name"), ["account", "admin.hubs.list", "stores.delete", "volumes.list",
    "volumes.status"]);
  const themes = page.locator(".main .row").first().locator("button");
  assert.deepEqual(await themes.allTextContents(), ["Auto", "Light", "Dark", "Black", "Amber", "Lucid"]);
  assert.deepEqual(await themes.evaluateAll((els) => els.map((e) => e.classList.contains("primary"))),
    [true, false, false, false, false, false]);
  await themes.nth(4).click();
  await settle(page);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("velx-theme"),
    document.documentElement.className]), ["amber", "amber dark"]);
  assert.equal(await themes.nth(4).evaluate((e) => e.classList.contains("primary")), true);
  // A failed list read keeps the list.
  agent.set({ "methods.list": new Failure("busy") });
  await enter(page, "advanced", "Advanced");
  assert.equal((await texts(page, ".adv-name")).length, 5);
}));
