// New volume and the store form on the shared account: the size against what is left of the
// plan, the refusals before anything is sent, what the request holds, the encryption question,
// the appliance room check, how each share type ends, and a store added from the dialog.
"use strict";
const assert = require("node:assert/strict");
const { Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, texts, shots } = require("../rig/boards");

const { test, on } = boardSuite();

const GIB = 1073741824;

async function open(page) {
  await page.evaluate(() => { VX.newVolume(); });
  await page.waitForSelector('[data-fk="nv-name"]');
}

// Moves the size slider as a hand would.
const slide = (page, n) => page.locator('[data-fk="nv-size"]').evaluate((el, value) => {
  el.value = String(value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}, n);

const dialog = (page) => page.locator(".dialog").last();
const create = (page) => dialog(page).locator("button", { hasText: "Create volume" }).click();
const errorLine = (page) => dialog(page).locator("p.alert").textContent();
const sent = (agent) => agent.callsOf("volumes.create").map((c) => c.params);
// The steps of a creation called since call number from, in order (the boards' reads left out).
const STEPS = ["hw.status", "volumes.create", "appliance.deploy", "appliance.move", "mount.attach"];
const actions = (agent, from) => agent.calls.slice(from).map((c) => c.method).filter((m) => STEPS.includes(m));

test("the size against the plan: the slider ends at what is left, Create refuses more; an unknown plan; a blank name",
  on(async ({ page, agent }) => {
    await open(page);
    const slider = page.locator('[data-fk="nv-size"]');
    assert.equal(await slider.getAttribute("max"), "5");
    assert.equal(await dialog(page).locator(".size-figure").textContent(), "10 GB");
    assert.match(await dialog(page).textContent(), /5 GB left on your plan\. History is kept inside this space\./);
    await page.fill('[data-fk="nv-name"]', "Documents");
    await create(page);
    await settle(page);
    assert.equal(await errorLine(page), "Only 5 GB are left on your plan.");
    await page.fill('[data-fk="nv-name"]', "   ");
    await page.press('[data-fk="nv-name"]', "Enter");
    await settle(page);
    assert.equal(await errorLine(page), "Give the volume a name.");
    assert.deepEqual(actions(agent, 0), []);
    // Moving the slider sets the size at once.
    await slide(page, 4);
    assert.equal(await dialog(page).locator(".size-figure").textContent(), "4 GB");
    await page.click("text=Cancel");

    await page.evaluate(() => { VX.st.account = {}; VX.st.auth = Object.assign({}, VX.st.auth, { purchased_capacity_bytes: 0 }); });
    await open(page);
    assert.match(await dialog(page).textContent(), /Loading your plan…/);
    assert.equal(await page.locator('[data-fk="nv-size"]').getAttribute("max"), "2");
  }, { agent: { account: { capacity_bytes: 2048 * GIB, used_bytes: 2043 * GIB, plan: "PRO business" } } }));

test("the defaults send only what is asked; encryption on as it starts asks nothing; an SMB volume ends mounted",
  on(async ({ page, agent, acct }) => {
    const created = { id: 120, name: "Documents", size_bytes: 10 * GIB, presentation_type: "smb", encryption: "customer",
      appliance: { container: "velx-documents" }, resize: {} };
    agent.set({
      "volumes.create": () => {
        agent.set({ "volumes.list": acct.volumes.concat([created]) });
        return { id: 120, name: "Documents" };
      },
      "appliance.deploy": {}, "mount.attach": { mountpoint: "M:" },
    });
    await open(page);
    await page.fill('[data-fk="nv-name"]', " Documents ");
    const from = agent.calls.length;
    await create(page);
    await until(() => agent.callsOf("mount.attach").length === 1, "the mount");
    await settle(page);
    assert.equal(await page.locator(".dialog").count(), 0, "no question was asked and the dialog closed");
    assert.deepEqual(sent(agent), [{ name: "Documents", size_bytes: 10 * GIB, presentation_type: "smb", retention_days: 30,
      encryption: "customer" }]);
    assert.deepEqual(agent.callsOf("hw.status").map((c) => [c.params, c.limit]), [[{ need_bytes: 10 * GIB }, 30]]);
    assert.deepEqual(actions(agent, from), ["hw.status", "volumes.create", "appliance.deploy", "mount.attach"]);
    assert.equal(agent.callsOf("volumes.create")[0].limit, 300);
    assert.equal(await page.evaluate(() => VX.st.selectedVolume), 120);
    const toasts = await texts(page, ".toast");
    assert.ok(toasts.includes("Created Documents"), toasts.join(" | "));
    assert.ok(toasts.includes("Documents is mounted as M:."), toasts.join(" | "));
  }));

test("encryption: off then on asks once, no leaves it off; the choices that differ are sent", on(async ({ page, agent }) => {
  agent.set({ "volumes.create": { id: 121 } });
  await open(page);
  const encrypt = dialog(page).locator(".toggle", { hasText: "Encrypt with a key only I hold" });
  await encrypt.click();
  await settle(page);
  assert.match(await dialog(page).textContent(), /The vault stores the volume with its own key\./);
  await encrypt.click();
  await page.waitForSelector("text=Encrypt with a key only you hold?");
  assert.equal(await page.locator(".dialog").last().locator(".dlg-body").textContent(),
    "The key file is created on this PC when the volume first starts (~/.velx/velx-<name>.key). Vellumix never sees " +
    "it. If the file is lost, nobody can read the data -- back it up.");
  await page.click("text=Cancel >> nth=-1");
  await settle(page);
  assert.equal(await page.locator(".dialog").count(), 1);
  assert.equal(await dialog(page).locator('[data-fk="nv-encrypt"]').isChecked(), false, "no leaves it off");
  await encrypt.click();
  await page.click("text=I understand, encrypt it");
  await settle(page);
  assert.match(await dialog(page).textContent(),
    /The key file is created on this PC at ~\/\.velx\/velx-<name>\.key when the volume first starts\./);
  await encrypt.click();
  await encrypt.click();
  await settle(page);
  assert.equal(await page.locator(".dialog").count(), 1, "asked once in this dialog");

  // Choices that differ from the defaults, an SMB volume not mounted here: created, nothing else.
  await page.fill('[data-fk="nv-name"]', "scratch");
  await dialog(page).locator(".seg button", { hasText: "deflate" }).click();
  await page.selectOption('[data-fk="nv-wb-profile"]', "database");
  await page.selectOption('[data-fk="nv-store"]', "3");
  await page.locator('[data-fk="nv-retention"]').fill("45");
  await page.locator('[data-fk="nv-retention"]').dispatchEvent("change");
  await dialog(page).locator(".toggle", { hasText: "Mount on this PC" }).click();
  assert.equal(await page.locator('[data-fk="nv-wb-profile"] option[value="custom"]').count(), 0, "no Custom here");
  const from = agent.calls.length;
  await create(page);
  await until(() => agent.callsOf("volumes.create").length === 1, "the creation");
  await settle(page);
  assert.deepEqual(sent(agent), [{ name: "scratch", size_bytes: 10 * GIB, presentation_type: "smb", retention_days: 45,
    encryption: "customer", storage_target_id: 3, compression: "deflate", compression_level: 3,
    writeback_profile: "database" }]);
  assert.deepEqual(actions(agent, from), ["hw.status", "volumes.create"]);
}));

test("the room check: a refusal is the error line and creates nothing; a failing check lets creation go on; NFS is served",
  on(async ({ page, agent }) => {
    agent.set({ "hw.status": { can_create: false, refusal: { message: "This PC has 2 cores; the engine needs 4." } },
      "volumes.create": { id: 122 }, "appliance.deploy": {} });
    await open(page);
    await page.fill('[data-fk="nv-name"]', "media");
    await dialog(page).locator(".choice", { hasText: "NFS" }).click();
    assert.equal(await dialog(page).locator(".toggle", { hasText: "Mount on this PC" }).count(), 0);
    await create(page);
    await settle(page);
    assert.equal(await errorLine(page), "This PC has 2 cores; the engine needs 4.");
    assert.equal(agent.callsOf("volumes.create").length, 0);
    assert.equal(await dialog(page).locator("button", { hasText: "Create volume" }).isDisabled(), false);

    agent.set({ "hw.status": new Failure("the agent could not read the engine") });
    const from = agent.calls.length;
    await create(page);
    await until(() => agent.callsOf("appliance.deploy").length === 1, "the deploy");
    await settle(page);
    assert.deepEqual(actions(agent, from), ["hw.status", "volumes.create", "appliance.deploy"]);
    assert.equal(sent(agent)[0].presentation_type, "nfs");
    assert.deepEqual(agent.callsOf("appliance.deploy")[0].params, { volume_id: 122 });
    assert.ok((await texts(page, ".toast")).includes("media is served: its appliance is running"));
  }));

test("a refused creation keeps the dialog and everything typed", on(async ({ page, agent }) => {
  agent.set({ "volumes.create": new Failure("A volume named ledger exists.") });
  await open(page);
  await page.fill('[data-fk="nv-name"]', "ledger");
  await create(page);
  await until(() => dialog(page).locator("p.alert").count().then((n) => n === 1), "the error line");
  assert.equal(await errorLine(page), "A volume named ledger exists.");
  assert.equal(await page.locator('[data-fk="nv-name"]').inputValue(), "ledger");
  assert.equal(agent.callsOf("appliance.deploy").length, 0);
}));

test("the store form: the regional endpoint, Test's refusal and checks, and a store saved from New volume",
  on(async ({ page, agent, host }) => {
    await page.setViewportSize({ width: 1180, height: 1100 });
    await open(page);
    await page.fill('[data-fk="nv-name"]', "Archive");
    await slide(page, 25);
    await shots(page, "newvolume");
    await page.click("text=Add a store…");
    await page.waitForSelector('[data-fk="nv-store-form-region"]');
    const endpoint = page.locator('[data-fk="nv-store-form-endpoint"]');
    assert.equal(await endpoint.inputValue(), "https://s3.us-east-1.amazonaws.com");
    await page.fill('[data-fk="nv-store-form-region"]', "eu-central-1");
    assert.equal(await endpoint.inputValue(), "https://s3.eu-central-1.amazonaws.com");
    await page.selectOption('[data-fk="nv-store-form-provider"]', "minio");
    await settle(page);
    assert.equal(await endpoint.inputValue(), "https://s3.eu-central-1.amazonaws.com", "kept until typed over");
    await page.fill('[data-fk="nv-store-form-region"]', "us-west-2");
    assert.equal(await endpoint.inputValue(), "https://s3.eu-central-1.amazonaws.com");
    await page.fill('[data-fk="nv-store-form-endpoint"]', "");
    await page.click('button:has-text("Test connection")');
    await settle(page);
    assert.equal(await page.locator(".dialog").last().locator("p.alert").textContent(),
      "The bucket and the endpoint are needed to test.");
    assert.equal(agent.callsOf("stores.probe").length, 0);

    agent.set({ "stores.probe": { state: "warning", checks: [
      { name: "versioning", result: "on" },
      { check: "object lock", state: "off", detail: "history can be deleted" },
      "the bucket is in us-west-2",
    ] } });
    await page.fill('[data-fk="nv-store-form-endpoint"]', "https://minio.harbor-print.example:9000 ");
    await page.fill('[data-fk="nv-store-form-bucket"]', "velx-new");
    await page.fill('[data-fk="nv-store-form-name"]', "harbor-minio");
    await page.fill('[data-fk="nv-store-form-access"]', "AKID");
    await page.fill('[data-fk="nv-store-form-secret"]', "s3cret");
    await page.click('button:has-text("Test connection")');
    await until(() => page.locator(".probe").count().then((n) => n === 1), "the test's answer");
    const request = { name: "harbor-minio", provider: "minio", endpoint_url: "https://minio.harbor-print.example:9000",
      region: "us-west-2", bucket: "velx-new", access_key: "AKID", secret_key: "s3cret" };
    assert.deepEqual(agent.callsOf("stores.probe").map((c) => [c.params, c.limit]), [[request, 180]]);
    assert.deepEqual(await texts(page, ".probe p"), ["Test: warning", "versioning: on",
      "object lock: off -- history can be deleted", "the bucket is in us-west-2"]);
    await shots(page, "storeform");

    // The guide is on the control plane this PC is signed in to.
    await page.evaluate(() => { VX.st.auth = Object.assign({}, VX.st.auth, { api: "https://velx.harbor-print.example" }); });
    await page.click("text=Amazon S3 setup guide");
    await settle(page);
    assert.deepEqual(host.callsOf("openURL").map((c) => c.args[0]),
      ["https://velx.harbor-print.example/dashboard/stores/aws-guide"]);

    const stores = [{ id: 3, name: "harbor-archive", bucket: "velx-archive", provider: "aws", state: "verified" },
      { id: 9, name: "harbor-minio", bucket: "velx-new", provider: "minio", state: "unverified" }];
    agent.set({ "stores.create": { id: 9 }, "stores.list": stores });
    await page.click("text=Save store");
    await until(() => page.locator(".dialog").count().then((n) => n === 1), "back in New volume");
    assert.deepEqual(agent.callsOf("stores.create")[0].params, request);
    assert.equal(await page.locator('[data-fk="nv-store"]').inputValue(), "9");
    assert.equal(await page.locator('[data-fk="nv-store"] option[value="9"]').textContent(),
      "Your store harbor-minio — Your own S3-compatible store / velx-new (unverified)");
    assert.equal(await page.locator('[data-fk="nv-name"]').inputValue(), "Archive");
    assert.equal(await dialog(page).locator(".size-figure").textContent(), "25 GB");
    assert.ok((await texts(page, ".toast")).includes("Store harbor-minio saved; choose it when you create a volume."));
  }, { answers: { openURL: null } }));

test("the tray's New volume opens the dialog over the Volumes board", on(async ({ page, agent }) => {
  await page.evaluate(() => VX.go("policy"));
  await agent.emit("tray.action", { action: "newvolume" });
  await page.waitForSelector('[data-fk="nv-name"]');
  assert.equal(await page.evaluate(() => VX.st.section), "volumes");
}));
