// The copy board ("Get a copy of my data") on the shared account, in both editions: the volume
// chosen, a link asked for and the copy it lists, media with its offers, regions and refusals,
// volumes in their own stores, the follow-up reads while a copy is prepared, and what is listed.
"use strict";
const assert = require("node:assert/strict");
const { Failure, after } = require("../rig/fake-agent");
const { boardSuite, until, settle, later, texts, dismissToasts, snap } = require("../rig/boards");
const { account } = require("../fixtures/account");

const { test, on } = boardSuite();
const SELF_HOSTED = { answers: { info: { os: "linux", key_dir: ".velx-selfhosted", self_hosted: true, command: "velx-sh",
  product: "Vellumix Self-Hosted" } } };

async function enter(page) {
  await page.evaluate(() => VX.go("export"));
  await page.waitForSelector("h1 >> text=Get a copy of my data");
  await settle(page);
}

const card = (page, heading) => page.locator(".card", { has: page.locator("h2", { hasText: heading }) });
const button = (page, label) => page.locator(".main button", { hasText: label });
const params = (agent, method) => agent.callsOf(method).map((c) => [c.params, c.limit]);
const ownStores = () => account().volumes.map((v) => Object.assign({}, v, { storage_target_id: 3 }));


test("a link: the first volume chosen, its offers and every copy read; the request, its toast and the copy listed",
  on(async ({ page, agent, host }) => {
    agent.set({ "volumes.export.set": {}, "export.remove": {} });
    host.answers.openURL = null;
    await enter(page);
    assert.deepEqual(params(agent, "export.media"), [[{ volume_id: 101, region: "US" }, 60]]);
    assert.deepEqual(params(agent, "volumes.export").map((p) => p[0].volume_id), [101, 102, 103, 104]);
    assert.equal(agent.callsOf("volumes.export")[0].limit, 30);
    assert.equal(await card(page, "Volumes").locator(".pick-row.on b").textContent(), "ledger");
    assert.match(await card(page, "Volumes").locator(".pick-row.on").innerText(), /ledger\s+· encrypted\s+200 GB/);
    assert.equal(await page.locator(".choice.on").innerText(), "Download\nReady within the hour for most volumes; the " +
      "link works for 48 hours. Free at this size.");
    assert.equal(await page.locator(".main p.alert").textContent(), "ledger is encrypted. Its copy opens only with its " +
      "key file, /home/it/.velx/velx-ledger.key. Without it nobody can read it, Vellumix included.");

    const copies = card(page, "Recent copies");
    assert.equal(await copies.locator(".copy").count(), 1, "the other volumes have no copy");
    assert.equal(await copies.locator("h3").textContent(), "ledger · download link");
    assert.equal(await copies.locator(".copy > div").first().textContent(),
      "Ready · 95 GiB in 2 files · the link works until Tue, Dec 29 · 05:00:00");
    assert.deepEqual(await texts(page, ".copy .kv"), ["RequestedSat, Dec 26 · 15:00:00", "Volume size200 GiB",
      "Link goes toit@harbor-print.example"]);
    assert.equal(await copies.locator("pre").textContent(), "velx export download https://dl.vellumix.example/x/9f2c --to D:\\copies");
    await snap(page, "copy", 1300);

    await button(page, "Open download").click();
    await until(() => host.callsOf("openURL").length === 1, "the link opened");
    assert.deepEqual(host.callsOf("openURL")[0].args, ["https://dl.vellumix.example/x/9f2c"]);
    host.answers.openURL = new Failure("xdg-open failed");
    await button(page, "Open download").click();
    await page.waitForSelector(".toast.error >> text=xdg-open failed");

    let reads = agent.callsOf("volumes.export").length;
    await button(page, "Request copy").click();
    await until(() => agent.callsOf("volumes.export").length === reads + 4, "the copies read again");
    assert.deepEqual(params(agent, "volumes.export.set"), [[{ volume_id: 101, delivery: "link" }, 300]]);
    assert.ok((await texts(page, ".toast")).includes("Copy requested. The vault is packing it; the download link " +
      "appears under Recent copies and you are e-mailed when it is ready."));

    // Remove sends without asking, and the copies are read again even when it fails.
    agent.set({ "export.remove": new Failure("the hub is busy") });
    reads = agent.callsOf("volumes.export").length;
    await dismissToasts(page);
    await button(page, "Remove").click();
    await until(() => agent.callsOf("volumes.export").length === reads + 4, "the copies read again");
    assert.deepEqual(params(agent, "export.remove"), [[{ volume_id: 101 }, 120]]);
    assert.ok((await texts(page, ".toast.error")).includes("the hub is busy"));
  }));

test("media: the offers and the first one chosen, a region read again, the refusals on the page, the order",
  on(async ({ page, agent }) => {
    agent.set({ "volumes.export.set": {}, "export.media": (p) => (p.region === "EU" ? { options: [
      { medium: "lto", name: "LTO-9 tape", units: 2, unit_price: 95, total: "$190.00" }] } : account().agent["export.media"]) });
    await enter(page);
    await page.locator(".choice", { hasText: "Ship it to me" }).click();
    await until(() => agent.callsOf("export.media").length === 2, "the offers read for media");
    await settle(page);
    const offers = page.locator(".card .pick-row", { has: page.locator(".mono") }).filter({ hasText: "each" });
    assert.deepEqual(await offers.evaluateAll((els) => els.map((e) => e.innerText)), [
      "BD-R XL disc × 3\n$18.00 each · shipping\n$54.00",
      "SSD 1 TB\n$149.00 each · 1 pack of 1 at $149.00 · returned by post\n$149.00"]);
    assert.equal(await page.evaluate(() => VX.ex.medium), "bdxl");
    assert.equal(await page.locator('[data-fk="ex-region"]').getAttribute("aria-label"), "Ship to");
    assert.equal(await button(page, "Order the copy").count(), 1);
    await snap(page, "copy-media", 1300);

    await page.selectOption('[data-fk="ex-region"]', "EU");
    await until(() => page.evaluate(() => VX.ex.medium === "lto"), "the EU offers");
    assert.deepEqual(agent.callsOf("export.media").slice(-1)[0].params, { volume_id: 101, region: "EU" });

    await page.fill('[data-fk="ex-address"]', "  4 Quay St  \n");
    await button(page, "Order the copy").click();
    await settle(page);
    assert.equal(await page.locator(".main p.error").textContent(), "A postal address is needed.");
    await page.evaluate(() => { VX.ex.medium = ""; VX.render({}); });
    await settle(page);
    assert.equal(await button(page, "Order the copy").isDisabled(), true);
    await page.evaluate(() => VX.exRequest());
    await settle(page);
    assert.equal(await page.locator(".main p.error").textContent(), "Choose a medium.");
    assert.equal(agent.callsOf("volumes.export.set").length, 0, "nothing was sent");

    await page.locator(".pick-row", { hasText: "LTO-9 tape" }).click();
    await page.fill('[data-fk="ex-address"]', " Harbor Print\n4 Quay St\nDublin D02 \n");
    await button(page, "Order the copy").click();
    await until(() => agent.callsOf("volumes.export.set").length === 1, "the order");
    assert.deepEqual(params(agent, "volumes.export.set"), [[{ volume_id: 101, delivery: "media", medium: "lto",
      region: "EU", address: "Harbor Print\n4 Quay St\nDublin D02" }, 300]]);
    await settle(page);
    assert.equal(await page.locator(".main p.error").count(), 0);
    assert.ok((await texts(page, ".toast")).includes("Order placed. Vellumix confirms the price by e-mail before anything ships."));
  }));

test("volumes that all live in their own stores: none chosen, no offers, Request copy disabled, each explained",
  on(async ({ page, agent }) => {
    await enter(page);
    assert.equal(await page.evaluate(() => VX.ex.selected), null);
    assert.equal(agent.callsOf("export.media").length, 0);
    assert.equal(await button(page, "Request copy").isDisabled(), true);
    assert.deepEqual(await page.locator(".pick-row.off").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " "))),
      ["ledger", "scans", "cad-disk", "ledger-copy"].map((n) => "⊘ " + n + " · in your own object store: Vellumix holds " +
        "none of its data, so no download or shipped copy; export it from that store with the velx tool"));
    await page.locator(".pick-row.off").first().click();
    await settle(page);
    assert.equal(await page.evaluate(() => VX.ex.selected), null, "a volume in its own store cannot be chosen");
  }, { agent: { "volumes.list": ownStores() } }));

test("self-hosted: no delivery choice, no offers read, no price; a link is sent even after media was chosen",
  on(async ({ page, agent }) => {
    agent.set({ "volumes.export.set": {}, "volumes.list": [account().volumes[1], Object.assign({}, account().volumes[0],
      { storage_target_id: 3 })] });
    await page.evaluate(() => VX.refresh());
    await enter(page);
    assert.equal(await page.locator(".choice").count(), 0);
    assert.equal(await page.locator("text=How should it reach you?").count(), 0);
    assert.deepEqual(await page.locator(".card", { hasText: "Request copy" }).locator("h2, p").allTextContents(),
      ["Download", "Ready within the hour for most volumes. The link works for 48 hours."]);
    assert.equal(agent.callsOf("export.media").length, 0);
    assert.doesNotMatch(await page.locator(".main").innerText(), /\$/);
    assert.match(await page.locator(".pick-row.off").innerText(), /so no download; export it from that store/);
    await page.evaluate(() => { VX.ex.delivery = "media"; VX.render({}); });
    await settle(page);
    assert.equal(await page.locator('[data-fk="ex-address"]').count(), 0);
    await button(page, "Request copy").click();
    await until(() => agent.callsOf("volumes.export.set").length === 1, "the request");
    assert.deepEqual(agent.callsOf("volumes.export.set")[0].params, { volume_id: 102, delivery: "link" });
    await settle(page);
    assert.ok((await texts(page, ".toast")).includes("Copy requested. The vault is packing it; the download link " +
      "appears under Recent copies."));
  }, SELF_HOSTED));

test("a copy being prepared is read again every 10 s while the section is shown, one follow-up for two reads; " +
  "removed, empty and failed records are not listed", on(async ({ page, agent }) => {
  const preparing = { state: "preparing", delivery: "link", volume: "ledger", email: "it@harbor-print.example",
    progress: { text: "packing part 2 of 5", notes: ["the hub verifies each part"], percent: 140 } };
  agent.set({ "volumes.export": (p) => ({ 101: after(200, preparing), 102: { state: "removed", volume: "scans" }, 103: {},
    104: new Failure("no copy") })[p.volume_id] });
  const reads = () => agent.callsOf("volumes.export").filter((c) => c.params.volume_id === 101).length;
  await page.evaluate(() => { VX.go("export"); VX.go("export"); });
  await until(() => reads() === 2, "two reads in flight");
  await new Promise((r) => setTimeout(r, 400));
  await settle(page);
  assert.equal(await page.locator(".copy").count(), 1);
  assert.deepEqual(await texts(page, ".copy > div p"), ["Preparing · packing part 2 of 5", "the hub verifies each part",
    "An e-mail goes out when the link is ready."]);
  assert.equal(await page.locator('.copy [role="progressbar"]').getAttribute("aria-valuenow"), "100");
  await later(page, 9000);
  assert.equal(reads(), 2, "nothing before 10 s");
  await later(page, 1000);
  await until(() => reads() === 3, "one follow-up");
  await new Promise((r) => setTimeout(r, 300));
  await later(page, 10000);
  await until(() => reads() === 4, "the next follow-up");
  await new Promise((r) => setTimeout(r, 300));
  await page.evaluate(() => VX.go("volumes"));
  await later(page, 10000);
  await later(page, 10000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(reads(), 4, "no read once the section was left");
}));
