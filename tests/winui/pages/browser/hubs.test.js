// The hubs tab of the Operator section and its two wizards: the site rows with their facts and
// actions, the move with its host key, the promotion followed to its end, retiring, the first
// hub's wizard from the machine to its registration, and the add-a-hub wizard from its key to its
// build, with the refusals before an address reaches a command.
"use strict";
const assert = require("node:assert/strict");
const { Failure, Refusal } = require("../rig/fake-agent");
const { boardSuite, until, settle, later, texts, snap, dismissToasts } = require("../rig/boards");
const { operator } = require("../fixtures/operator");

const { test, on } = boardSuite({ agent: operator().answers });

async function enter(page) {
  await page.evaluate(() => VX.go("operator"));
  await page.waitForSelector("h2 >> text=Hubs");
  await settle(page);
}

const dialog = (page) => page.locator(".dialog").last();
const press = (page, label) => dialog(page).locator("button", { hasText: label }).click();
const site = (page, name) => page.locator(".card", { has: page.locator("h2", { hasText: "Hubs" }) })
  .locator(".hub-row", { has: page.locator("b", { hasText: name }) });
const button = (page, label) => page.locator(".main button", { hasText: label });
const params = (agent, method) => agent.callsOf(method).map((c) => [c.params, c.limit]);
const wizard = (page) => page.locator(".card", { has: page.locator(".pill", { hasText: /^1 / }) });
const notice = (page) => wizard(page).locator('p[role="alert"]').textContent();
const ONE_SITE = { hubs: [operator().answers["admin.hubs.list"].hubs[0]], needs_bootstrap: false, primary: "hub-a" };

test("the site rows: facts, bars and the actions of a primary and a standby; the replication card",
  on(async ({ page, agent }) => {
    await enter(page);
    assert.deepEqual(params(agent, "admin.hubs.list"), [[{}, 60]]);
    assert.deepEqual(await site(page, "hub-a").locator("p").allTextContents(), [
      "hub-a.example.net · serving · 62% sold", "Disk: 1.3 TB of 2.0 TB (65%) · 700.0 GB free · 1.2 TB tenant data",
      "Last check passed 2 min ago", "Appliances: 14 enrolled, 11 active"].map((t) => t.replace("1.3 TB", "1300.0 GB")
      .replace("2.0 TB", "2000.0 GB").replace("1.2 TB", "1200.0 GB")));
    assert.deepEqual(await site(page, "hub-a").locator("button").allTextContents(), ["Check", "Move"]);
    assert.deepEqual((await site(page, "hub-b").locator("p").allTextContents()).slice(2), ["Last check passed 1 min ago",
      "Holds 99% · Behind 42s · 50 MB/s, caught up", "Ready to promote"]);
    assert.deepEqual(await site(page, "hub-b").locator("button").allTextContents(), ["Check", "Move", "Disable", "Resync",
      "Rebuild", "Drop access", "Promote", "Retire"]);
    assert.equal(await site(page, "hub-b").locator(".bar.ok").count(), 1);
    const repl = page.locator(".card", { has: page.locator("h2", { hasText: "Replication" }) });
    assert.deepEqual(await repl.locator(".hub-row b, .hub-row p").allTextContents(), ["hub-b",
      "Holds 99% · Behind 42s · 50 MB/s, caught up", "Ready to promote"]);
    assert.equal(await page.locator(".card", { hasText: "is now primary" }).count(), 0, "an old promotion leaves no card");
    await snap(page, "operator-hubs", 1100);

    agent.set({ "admin.hubs.enable": {} });
    const reads = agent.callsOf("admin.hubs.list").length;
    await site(page, "hub-b").locator("button", { hasText: "Disable" }).click();
    await until(() => agent.callsOf("admin.hubs.list").length === reads + 1, "the tab loaded again");
    assert.deepEqual(params(agent, "admin.hubs.enable"), [[{ site_id: 2, enabled: false }, 60]]);
    assert.ok((await texts(page, ".toast")).includes("hub-b disabled"));
  }));

test("a lag too far and a failed check in danger colour; a retiring site shows its disk and step only",
  on(async ({ page }) => {
    await enter(page);
    const lines = (name) => site(page, name).locator("p.error").allTextContents();
    assert.deepEqual(await lines("hub-b"), ["Holds 99% · Behind 15m 1s — TOO FAR · 50 MB/s, caught up"]);
    assert.deepEqual(await lines("hub-c"), ["Last check FAILED 2 min ago: ssh: no route to host",
      "build failed · preflight: no WireGuard"]);
    assert.deepEqual((await site(page, "hub-d").locator("p").allTextContents()).slice(1),
      ["Disk: unknown (not polled yet)", "Being retired · wiping the vault copies", "not built yet — press Build"]);
  }, { agent: Object.assign({}, operator().answers, { "admin.hubs.list": { primary: "hub-a", hubs: [
    operator().answers["admin.hubs.list"].hubs[0],
    Object.assign({}, operator().answers["admin.hubs.list"].hubs[1], { lag_s: 901 }),
    { id: 3, name: "hub-c", role: "secondary", onboard_state: "failed", onboard_detail: "preflight: no WireGuard",
      last_health_at: new Date(Date.now() - 120000).toISOString(), last_health_ok: false,
      last_health_detail: "ssh: no route to host", repl_pct: 10, lag_s: 30 },
    { id: 4, name: "hub-d", role: "secondary", retiring: { step: "wiping the vault copies" }, onboard_state: "" },
  ] } }) }));

test("Move reads the host key and asks before it re-pins; the promotion: the lag sent and followed every 5 s by one follower",
  on(async ({ page, agent }) => {
    let status = operator().answers["admin.hubs.promote_status"];
    agent.set({ "admin.hubs.scan": { fingerprint: "SHA256:q9Zx" }, "admin.hubs.address": {}, "admin.hubs.promote": {},
      "admin.hubs.promote_status": () => status });
    await enter(page);
    await site(page, "hub-b").locator("button", { hasText: "Move" }).click();
    assert.equal(await dialog(page).locator("input").inputValue(), "hub-b.example.net");
    await dialog(page).locator("input").fill("hub-b2.example.net");
    await press(page, "Read its host key");
    await page.waitForSelector(".dialog >> text=Trust hub-b2.example.net?");
    assert.equal(await dialog(page).locator("p").textContent(), "Host key SHA256:q9Zx\n\nCompare with ssh-keygen -lf " +
      "/etc/ssh/ssh_host_ed25519_key.pub on the machine. Confirming re-pins hub-b to this key and address.");
    assert.equal(agent.callsOf("admin.hubs.address").length, 0, "nothing re-pinned before the answer");
    await press(page, "Move");
    await until(() => agent.callsOf("admin.hubs.address").length === 1, "the move");
    assert.deepEqual(params(agent, "admin.hubs.address"), [[{ site_id: 2, address: "hub-b2.example.net",
      fingerprint: "SHA256:q9Zx" }, 120]]);

    await dismissToasts(page);
    await site(page, "hub-b").locator("button", { hasText: "Promote" }).click();
    assert.equal(await dialog(page).locator("input").inputValue(), "102");
    await dialog(page).locator("input").fill("");
    status = { state: "running", site: "hub-b" };
    await press(page, "Promote");
    await until(() => agent.callsOf("admin.hubs.promote").length === 1, "the promotion");
    assert.deepEqual(params(agent, "admin.hubs.promote"), [[{ site_id: 2, accept_lag_s: 102 }, 1800]]);
    await settle(page);
    await page.waitForSelector(".card >> text=Promoting hub-b…");
    await page.evaluate(() => { VX.hubsLoad(); VX.hubsLoad(); });
    await settle(page);
    const asked = agent.callsOf("admin.hubs.promote_status").length;
    await later(page, 5000);
    await until(() => agent.callsOf("admin.hubs.promote_status").length === asked + 1, "one read after 5 s");
    await settle(page);
    assert.equal(agent.callsOf("admin.hubs.promote_status").length, asked + 1, "one follower");
    status = { state: "ok", site: "hub-b", finished: new Date().toISOString() };
    await later(page, 5000);
    await page.waitForSelector(".toast >> text=hub-b is now primary");
    await settle(page);
    assert.equal(agent.callsOf("admin.hubs.promote_status").length, asked + 3, "its second read, then the rows' own");
    await page.waitForSelector(".card >> text=hub-b is now primary.");
    await snap(page, "operator-promotion", 1100);
    // The card stays for 15 minutes after the promotion finished.
    await page.evaluate(() => {
      VX.hb.promote = { state: "ok", site: "hub-b", finished: new Date(Date.now() - 899000).toISOString() };
      VX.render({});
    });
    await settle(page);
    assert.equal(await page.locator(".card", { hasText: "hub-b is now primary." }).count(), 1);
    await later(page, 2000);
    assert.equal(await page.locator(".card", { hasText: "hub-b is now primary." }).count(), 0);
  }));

test("the primary of a fleet of one retires with the wipe question; a standby retires at once", on(async ({ page, agent }) => {
  let list = ONE_SITE;
  agent.set({ "admin.hubs.list": () => list, "admin.hubs.retire": {} });
  await enter(page);
  await site(page, "hub-a").locator("button", { hasText: "Retire" }).click();
  assert.equal(await dialog(page).locator("h2").textContent(), "Retire the last hub hub-a?");
  await press(page, "Retire and wipe");
  await until(() => agent.callsOf("admin.hubs.retire").length === 1, "the retirement");
  assert.deepEqual(params(agent, "admin.hubs.retire"), [[{ site_id: 1, force: 1, wipe: 1 }, 1800]]);
  list = operator().answers["admin.hubs.list"];
  await enter(page);
  assert.equal(await site(page, "hub-a").locator("button", { hasText: "Retire" }).count(), 0);
  await site(page, "hub-b").locator("button", { hasText: "Retire" }).click();
  await until(() => agent.callsOf("admin.hubs.retire").length === 2, "no question for a standby");
  assert.equal(await page.locator(".dialog").count(), 0);
}));

const BOOTSTRAP = { needs_bootstrap: true, resolves: true, prep_command: "curl -fsS https://velx.example/prep | sh -s KEY",
  builds: [{ address: "hub-z.example.net", state: "failed", step: 2, total: 5, phase: "preflight" }] };

test("the first hub: the refusals, a hub already serving, the DNS notice, the build followed to its registration",
  on(async ({ page, agent }) => {
    let answer = BOOTSTRAP;
    let status = { state: "running", step: 1, total: 5, phase: "preflight" };
    agent.set({ "admin.hubs.bootstrap": () => answer, "admin.hubs.bootstrap.set": { fingerprint: "SHA256:f1rst" },
      "admin.hubs.bootstrap.get": () => status, "admin.hubs.bootstrap.delete": {} });
    await enter(page);
    await button(page, "Set up the first hub").click();
    await until(() => agent.callsOf("admin.hubs.bootstrap").length === 1, "the builds read");
    assert.deepEqual(params(agent, "admin.hubs.bootstrap"), [[{}, 120]]);
    await settle(page);
    await button(page, "Next →").click();
    assert.equal(await notice(page), "Enter the machine's address first.");
    for (const bad of ["a;b", "x'y", "a..b"]) {
      await page.fill('[data-fk="fw-address"]', bad);
      await button(page, "Next →").click();
      await settle(page);
      assert.equal(await notice(page), "That is not a hostname or IP address.", bad);
    }
    assert.equal(agent.callsOf("admin.hubs.bootstrap").length, 1, "nothing sent for a bad address");
    await page.evaluate(() => { VX.hb.first.step = 3; VX.render({}); });
    await settle(page);
    assert.match(await wizard(page).locator("pre").first().textContent(), /^<server-ip>    A    /);
    assert.doesNotMatch(await wizard(page).innerText(), /a\.\.b/);
    await page.evaluate(() => { VX.hb.first.step = 1; VX.render({}); });
    await settle(page);

    answer = Object.assign({}, BOOTSTRAP, { needs_bootstrap: false, build: { state: "failed" } });
    await page.fill('[data-fk="fw-address"]', " hub-x.example.net ");
    await button(page, "Next →").click();
    await settle(page);
    assert.equal(await notice(page), "A hub is already serving. Close this and use Add a hub: it builds a standby from " +
      "the serving hub.");
    assert.equal(await page.evaluate(() => VX.hb.first.step), 1);
    assert.deepEqual(agent.callsOf("admin.hubs.bootstrap").slice(-1)[0].params, { address: "hub-x.example.net" });

    answer = Object.assign({}, BOOTSTRAP, { resolves: false });
    await button(page, "Next →").click();
    await settle(page);
    assert.equal(await notice(page), "hub-x.example.net does not resolve yet. Add its DNS record (step 3) before " +
      "building; the key step works now.");
    assert.equal(await wizard(page).locator("pre").textContent(), BOOTSTRAP.prep_command);
    await button(page, "Next →").click();
    await settle(page);
    assert.deepEqual(await wizard(page).locator("pre").allTextContents(), [
      "hub-x.example.net    A    <the machine's public IP>",
      "python3 -c \"import socket;s=socket.socket(2,2);s.bind(('',51820))\nd,a=s.recvfrom(99);s.sendto(b'PONG',a);print('replied to',a)\"",
      "python3 -c \"import socket;s=socket.socket(2,2);s.settimeout(3)\ns.sendto(b'PING',('hub-x.example.net',51820));print(s.recvfrom(99))\""]);
    await snap(page, "wizard-first-dns", 1100);
    await button(page, "Next →").click();
    await settle(page);
    await button(page, "Build hub-x.example.net").click();
    await page.waitForSelector(".toast >> text=Building hub-x.example.net (host key SHA256:f1rst)");
    assert.deepEqual(params(agent, "admin.hubs.bootstrap.set"), [[{ address: "hub-x.example.net" }, 180]]);
    assert.match(await wizard(page).innerText(), /0\/5 starting/);
    await later(page, 5000);
    await until(() => agent.callsOf("admin.hubs.bootstrap.get").length === 1, "the first poll");
    await settle(page);
    assert.match(await wizard(page).innerText(), /1\/5 preflight/);
    await snap(page, "wizard-first-build", 1100);
    status = { state: "ok", step: 5, total: 5, phase: "done", hub: { name: "hub-x", role: "primary" } };
    await later(page, 5000);
    await page.waitForSelector(".toast >> text=hub-x.example.net is built and registered");
    await settle(page);
    assert.equal(await page.evaluate(() => VX.hb.first.step), 5);
    assert.match(await wizard(page).innerText(), /Registered/);
  }, { agent: Object.assign({}, operator().answers, { "admin.hubs.list": { hubs: [], needs_bootstrap: true } }) }));

test("the first hub: a failed build shows its log and Build again; a running one goes to step 4; Forget asks",
  on(async ({ page, agent }) => {
    let answer = Object.assign({}, BOOTSTRAP, { build: { state: "failed", step: 2, total: 5, log: "preflight: port 51820 closed" } });
    agent.set({ "admin.hubs.bootstrap": () => answer, "admin.hubs.bootstrap.delete": {} });
    await enter(page);
    await button(page, "Set up the first hub").click();
    await page.waitForSelector("text=hub-z.example.net");
    await wizard(page).locator("button", { hasText: "Use" }).click();
    await settle(page);
    assert.equal(await page.evaluate(() => VX.hb.first.step), 2, "a failed build goes to the key step");
    await page.evaluate(() => { VX.hb.first.step = 4; VX.render({}); });
    await settle(page);
    assert.match(await wizard(page).innerText(), /The last build failed\. The provisioning key is still in place/);
    assert.equal(await wizard(page).locator("pre").first().textContent(), "preflight: port 51820 closed");
    assert.equal(await button(page, "Build hub-z.example.net again").count(), 1);

    answer = Object.assign({}, BOOTSTRAP, { build: { state: "running", step: 3, total: 5, phase: "install" } });
    agent.set({ "admin.hubs.bootstrap.get": answer.build });
    await page.evaluate(() => { VX.hb.first.step = 1; VX.render({}); });
    await settle(page);
    await wizard(page).locator("button", { hasText: "Use" }).click();
    await until(() => page.evaluate(() => VX.hb.first.step === 4), "straight to the build step");
    await settle(page);
    assert.match(await wizard(page).innerText(), /Building hub-z\.example\.net…/);
    await page.evaluate(() => { VX.hb.first.step = 1; VX.render({}); });
    await settle(page);
    answer = BOOTSTRAP;
    await wizard(page).locator("button", { hasText: "Forget" }).click();
    assert.equal(await dialog(page).locator("h2").textContent(), "Forget hub-z.example.net?");
    await press(page, "Forget");
    await until(() => agent.callsOf("admin.hubs.bootstrap.delete").length === 1, "the forget");
    assert.deepEqual(params(agent, "admin.hubs.bootstrap.delete"), [[{ address: "hub-z.example.net" }, 60]]);
    await button(page, "Close").click();
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [VX.hb.wizard, VX.hb.first.polling]), ["", false]);
  }, { agent: Object.assign({}, operator().answers, { "admin.hubs.list": { hubs: [], needs_bootstrap: true } }) }));

test("add a hub: the key error and Try again, <server-ip> until an address, the refusals, Cancel on the host key, " +
  "a refused scan, the build started and followed", on(async ({ page, agent }) => {
  let key = new Failure("no such file");
  let scan = { fingerprint: "SHA256:b2" };
  let build = { state: "running", step: 2, total: 8, phase: "install" };
  agent.set({ "admin.hubs.onboard_key": () => key, "admin.hubs.scan": () => scan, "admin.hubs.add": { id: 9 },
    "admin.hubs.build.set": {}, "admin.hubs.build": () => build });
  await enter(page);
  await button(page, "+ Add a hub").click();
  await page.waitForSelector("text=No onboarding key could be read from hub-a: no such file. It needs /root/velx-hub-onboard.sh, which the installer places.");
  key = { prep_command: "curl -fsS https://hub-a/onboard | sh", api_key_line: "" };
  await button(page, "Try again").click();
  await page.waitForSelector(".card pre >> text=curl -fsS https://hub-a/onboard | sh");
  assert.match(await wizard(page).innerText(), /This control plane's public key could not be read/);
  await button(page, "Next →").click();
  await settle(page);
  assert.match(await wizard(page).locator("pre").first().textContent(), /^<server-ip>    A    /);
  await snap(page, "wizard-add-dns", 1100);
  await button(page, "Next →").click();
  await settle(page);
  await button(page, "Register and build").click();
  await settle(page);
  assert.equal(await notice(page), "A name and an address are needed.");
  await page.fill('[data-fk="aw-name"]', "hub-c");
  await page.fill('[data-fk="aw-address"]', "a;b");
  await button(page, "Register and build").click();
  await settle(page);
  assert.equal(await notice(page), "That is not a hostname or IP address.");
  assert.equal(agent.callsOf("admin.hubs.scan").length, 0);

  await page.fill('[data-fk="aw-address"]', "hub-c.example.net");
  await button(page, "Register and build").click();
  await page.waitForSelector(".dialog >> text=Trust hub-c.example.net?");
  await press(page, "Cancel");
  await settle(page);
  assert.equal(agent.callsOf("admin.hubs.add").length, 0, "Cancel registers nothing");
  scan = new Refusal(-32000, "ssh: connection refused", 502);
  await button(page, "Register and build").click();
  await page.waitForSelector(".toast.error >> text=ssh: connection refused");
  assert.equal(agent.callsOf("admin.hubs.add").length, 0, "a refused scan stops before the registration");

  scan = { fingerprint: "SHA256:b2" };
  await dismissToasts(page);
  await button(page, "Register and build").click();
  await press(page, "Register");
  await page.waitForSelector(".toast >> text=hub-c registered; the build is running");
  assert.deepEqual(params(agent, "admin.hubs.add"), [[{ name: "hub-c", address: "hub-c.example.net",
    fingerprint: "SHA256:b2" }, 120]]);
  assert.deepEqual(params(agent, "admin.hubs.build.set"), [[{ site_id: 9 }, 120]]);
  await settle(page);
  assert.match(await wizard(page).innerText(), /Building hub-c \(hub-c\.example\.net\)…\s+host key SHA256:b2/);
  await later(page, 5000);
  await until(() => agent.callsOf("admin.hubs.build").length === 1, "the first poll");
  await settle(page);
  await snap(page, "wizard-add-build", 1100);
  build = { state: "ok", step: 8, total: 8, phase: "done" };
  await later(page, 5000);
  await page.waitForSelector(".toast >> text=hub-c is built");
  await settle(page);
  assert.match(await wizard(page).innerText(), /hub-c is built\. It replicates as a standby of hub-a/);
}));

test("add a hub: a failed build start becomes the notice and offers Build again; closing stops the poll",
  on(async ({ page, agent }) => {
    let start = new Failure("hub-a cannot reach hub-c");
    agent.set({ "admin.hubs.onboard_key": { prep_command: "x", api_key_line: "k" }, "admin.hubs.scan": { fingerprint: "F" },
      "admin.hubs.add": { id: 9 }, "admin.hubs.build.set": () => start,
      "admin.hubs.build": { state: "running", step: 1, total: 8, phase: "preflight" } });
    await enter(page);
    await button(page, "+ Add a hub").click();
    await page.evaluate(() => { Object.assign(VX.hb.add, { step: 3, name: "hub-c", address: "hub-c.example.net" }); VX.render({}); });
    await settle(page);
    await button(page, "Register and build").click();
    await press(page, "Register");
    await until(() => agent.callsOf("admin.hubs.build.set").length === 1, "the build start");
    await settle(page);
    assert.equal(await notice(page), "hub-a cannot reach hub-c");
    assert.match(await wizard(page).innerText(), /The build failed\./);
    start = {};
    await button(page, "Build hub-c again").click();
    await until(() => agent.callsOf("admin.hubs.build.set").length === 2, "the build again");
    await settle(page);
    await button(page, "Close").click();
    await settle(page);
    await later(page, 5000);
    await later(page, 5000);
    assert.equal(agent.callsOf("admin.hubs.build").length, 0, "the poll stopped after its wait");
  }));
