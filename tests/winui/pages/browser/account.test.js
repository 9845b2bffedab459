// The Account & engine board on the shared account: the engine card in each state (figures,
// appliances, the room line, the folder row and its move, the version, update, image and
// diagnostics rows, Stop safely or its held sentence), the tokens told apart and their actions,
// signing out, recovering and closing the account, and the self-hosted command word.
"use strict";
const assert = require("node:assert/strict");
const { Failure, after } = require("../rig/fake-agent");
const { boardSuite, until, settle, texts, dismissToasts, snap } = require("../rig/boards");

const INFO = { os: "linux", key_dir: ".velx", hostname: "HARBOR_PC.corp.example", version: "1.8.2", product: "Vellumix",
  command: "velx" };
const { test, on } = boardSuite({ answers: { info: INFO } });

async function enter(page) {
  await page.evaluate(() => VX.go("account"));
  await page.waitForSelector("text=Vellumix engine on this PC");
  await settle(page);
}

const dialog = (page) => page.locator(".dialog").last();
const press = (page, label) => dialog(page).locator("button", { hasText: label }).click();
const button = (page, label) => page.locator(".main button", { hasText: label });
const engineText = (page) => page.locator(".card.dark").innerText();
const params = (agent, method) => agent.callsOf(method).map((c) => [c.params, c.limit]);

test("the running engine: figures, appliances, room line, folder, versions and rows; this PC's tokens have no Revoke",
  on(async ({ page, agent }) => {
    await enter(page);
    await snap(page, "account-running", 1500);
    assert.deepEqual(await texts(page, ".card.dark .stat"), ["Memory8GiB", "Cache disk100GiB", "Docker27.3.1",
      "Enginelimactl 1.0.3"]);
    const text = await engineText(page);
    for (const line of [
      "velx-ledger\nUp 3 hours",
      "The engine: 4 cores, 8 GB; this PC: 16 cores, 64 GB, 2 cores and 8 GB kept for Windows; 4 running.",
      "Engine folder: /home/it/.local/share/velx/vm · 413 GB free of 1000 GB",
      "Vellumix 1.8.2 · agent 1.8.2",
      "Up to date.",
      "Every appliance runs the current image.",
      "Stop safely finishes uploading before the engine shuts down.",
    ]) assert.ok(text.includes(line), line + " in:\n" + text);
    assert.equal(await page.locator('[data-fk="ac-auto"]').isChecked(), true);
    assert.equal(await page.locator('[data-fk="ac-auto"]').isDisabled(), false);
    // The six reads, once each, with their limits.
    assert.deepEqual(["auth.tokens.list", "hw.status", "preflight.run", "appliance.image.check", "diagnostics.settings"]
      .map((m) => agent.callsOf(m).map((c) => c.limit)), [[60], [30], [60], [180], [10]]);
    assert.equal(agent.callsOf("appliance.list").slice(-1)[0].limit, 60);
    // The checks card with its rows.
    assert.match(await page.locator(".card", { hasText: "What the engine needs" }).innerText(), /64-bit x86/);

    const rows = await texts(page, ".token-row .token-name");
    assert.deepEqual(rows, ["This PC (app)", "This PC (velx command)", "backup script on nas"], "the revoked one is gone");
    assert.deepEqual(await page.locator(".token-row").evaluateAll((els) => els.map((e) => !!e.querySelector("button"))),
      [false, false, true]);
    assert.match(await page.locator(".token-row").nth(2).innerText(), /Created Nov 14\s+Never/);
    assert.match(await page.locator(".token-row").nth(0).innerText(), /Expires Mar 27, 2027/);
    assert.equal(await page.locator(".card", { hasText: "API tokens" }).locator("pre").textContent(),
      "velx volume list   # the velx command is installed with this app");

    agent.set({ "auth.tokens.revoke": {} });
    const reads = agent.callsOf("auth.tokens.list").length;
    await page.locator(".token-row button", { hasText: "Revoke" }).click();
    assert.equal(await dialog(page).locator("h2").textContent(), "Revoke backup script on nas?");
    await press(page, "Revoke");
    await until(() => agent.callsOf("auth.tokens.list").length === reads + 1, "the tokens read again");
    assert.deepEqual(params(agent, "auth.tokens.revoke"), [[{ token_id: "tok-nas" }, 60]]);
    assert.ok((await texts(page, ".toast")).includes("revoked"));
  }));

test("Move…: the picker, the question, vm.move_dir with its path and limit; a failing picker and an empty choice",
  on(async ({ page, agent, host }) => {
    agent.set({ "vm.move_dir": {} });
    host.answers.pickFolder = "/mnt/big/engine";
    await enter(page);
    const hwReads = agent.callsOf("hw.status").length;
    await button(page, "Move…").click();
    await page.waitForSelector(".dialog");
    assert.equal(await dialog(page).locator("h2").textContent(), "Move the engine folder?");
    assert.equal(await dialog(page).locator("p").textContent(), "Its files (38 GB) are copied to /mnt/big/engine, " +
      "checked, and removed from /home/it/.local/share/velx/vm.");
    await press(page, "Move");
    await until(() => agent.callsOf("hw.status").length === hwReads + 1, "the board loaded again");
    assert.deepEqual(params(agent, "vm.move_dir"), [[{ path: "/mnt/big/engine" }, 14400]]);
    assert.ok((await texts(page, ".toast")).includes("the engine folder is /mnt/big/engine"));

    host.answers.pickFolder = new Failure("the folder picker did not open: no display");
    await button(page, "Move…").click();
    await page.waitForSelector(".toast >> text=the folder picker did not open: no display");
    assert.equal(await page.locator(".toast.error").count(), 0, "a plain toast");
    host.answers.pickFolder = "";
    await button(page, "Move…").click();
    await settle(page);
    assert.equal(await page.locator(".dialog").count(), 0);
    assert.equal(agent.callsOf("vm.move_dir").length, 1, "nothing more was sent");
  }));

test("the folder's figures and the room line without reserve figures and with a size for the next start",
  on(async ({ page }) => {
    await enter(page);
    const text = await engineText(page);
    assert.ok(text.includes("Engine folder: D:\\velx · 9.4 GB free of 13 GB"), text);
    assert.ok(text.includes("The engine: 6 cores, 12 GB (set by hand); this PC: 8 cores, 16 GB, 2 cores and 8 GB kept " +
      "for Windows; 0 running. The engine (4 cores, 8 GB now) is set to 6 cores and 12 GB at its next start."), text);
    await page.evaluate(() => { VX.ac.hw.disk.free_bytes = 0; VX.render({}); });
    await settle(page);
    assert.ok((await engineText(page)).includes("Engine folder: D:\\velx · 0 GB free of 13 GB"));
  }, { agent: { "hw.status": { engine_cpus: 6, engine_mem_gib: 12, engine_size_by_hand: true, host: { cpus: 8, mem_gib: 16 },
    running: 0, vm_resizes_at_restart: true, vm: { cpus: 4, mem_gib: 8 }, want_vm_cpus: 6, want_vm_mem_gib: 12,
    disk: { path: "D:\\velx", free_bytes: 9400000000, total_bytes: 12600000000, used_bytes: 0 } } } }));

test("Create token shows the token once and reads the list again; an empty label and a refusal show nothing; " +
  "an enrolment code", on(async ({ page, agent }) => {
  let refuse = false;
  agent.set({ "auth.tokens.create": () => (refuse ? new Failure("label taken") : { token: "velx_9f3b2c" }),
    "auth.enroll_code": { code: "velx-7Q2M-XK4P-1" } });
  await enter(page);
  await button(page, "Create token").click();
  assert.equal(await dialog(page).locator("input").getAttribute("placeholder"), "backup script on nas");
  await press(page, "Create");
  await settle(page);
  assert.equal(agent.callsOf("auth.tokens.create").length, 0, "an empty label sends nothing");
  const reads = agent.callsOf("auth.tokens.list").length;
  await button(page, "Create token").click();
  await dialog(page).locator("input").fill("nightly rsync");
  await dialog(page).locator("input").press("Enter");
  await page.waitForSelector("text=Your token nightly rsync");
  assert.equal(await dialog(page).locator("input").inputValue(), "velx_9f3b2c");
  assert.deepEqual(params(agent, "auth.tokens.create"), [[{ label: "nightly rsync", expires_in_days: 90 }, 60]]);
  await press(page, "I have saved it");
  await until(() => agent.callsOf("auth.tokens.list").length === reads + 1, "the list read again");

  refuse = true;
  await button(page, "Create token").click();
  await dialog(page).locator("input").fill("again");
  await press(page, "Create");
  await page.waitForSelector(".toast.error >> text=label taken");
  assert.equal(await page.locator(".dialog").count(), 0, "no secret is shown");

  await button(page, "Enrol another computer").click();
  await page.waitForSelector("text=Your enrolment code (one use, 24 h)");
  assert.equal(await dialog(page).locator("input").inputValue(), "velx-7Q2M-XK4P-1");
  assert.deepEqual(params(agent, "auth.enroll_code"), [[{ label: "desktop" }, 60]]);
}));

test("Close account…: a word other than CLOSE changes nothing; keeping the data sends preserve and the e-mail and " +
  "shows the recovery key once", on(async ({ page, agent }) => {
  agent.set({ "account.close": { recovery_key: "K7Q2M-XK4PA-9F3B2-C1D0E-77AB1" } });
  await enter(page);
  await button(page, "Close account…").click();
  assert.equal(await dialog(page).locator("h2").textContent(), "Close your account?");
  assert.deepEqual(await dialog(page).locator(".dlg-actions button").allTextContents(),
    ["Cancel", "Keep the data, close", "Delete everything"]);
  assert.match(await dialog(page).locator("p").textContent(), /^Keep the data: your volumes stay .* everywhere\. Delete every/);
  await dialog(page).locator("input").fill("close");
  await press(page, "Keep the data, close");
  await page.waitForSelector(".toast >> text=Type CLOSE to close the account; nothing was changed.");
  assert.equal(agent.callsOf("account.close").length, 0);

  const statusReads = agent.callsOf("auth.status").length;
  await button(page, "Close account…").click();
  await dialog(page).locator("input").fill(" CLOSE ");
  await press(page, "Keep the data, close");
  await page.waitForSelector("text=Your recovery key");
  assert.deepEqual(params(agent, "account.close"), [[{ mode: "preserve", confirm_email: "it@harbor-print.example" }, 120]]);
  assert.equal(await dialog(page).locator("input").inputValue(), "K7Q2M-XK4PA-9F3B2-C1D0E-77AB1");
  assert.match(await dialog(page).locator("p").textContent(), /^Your account is closed and signed out everywhere; .*Vellumix included\. Store it in your password manager now\.$/);
  assert.ok((await texts(page, ".toast")).includes("Account closed; the data is kept behind your recovery key."));
  await press(page, "I have saved it");
  await until(() => agent.callsOf("auth.status").length > statusReads, "the page state refreshed");
}, { agent: { account: { capacity_bytes: 2048 * 1073741824, used_bytes: 0, plan: "PRO business", preservable: true } } }));

test("an account that cannot keep its data offers only Delete everything, which Enter chooses once CLOSE is typed",
  on(async ({ page, agent }) => {
    agent.set({ "account.close": {} });
    await enter(page);
    await button(page, "Close account…").click();
    assert.deepEqual(await dialog(page).locator(".dlg-actions button").allTextContents(), ["Cancel", "Delete everything"]);
    assert.equal(await dialog(page).locator("p").textContent(), "Delete everything: every volume and its history is " +
      "destroyed, with no undo.\n\nType CLOSE to continue.");
    await dialog(page).locator("input").fill("CLOSE");
    await dialog(page).locator("input").press("Enter");
    await until(() => agent.callsOf("account.close").length === 1, "the close");
    assert.deepEqual(agent.callsOf("account.close")[0].params, { mode: "delete", confirm_email: "it@harbor-print.example" });
    await settle(page);
    assert.ok((await texts(page, ".toast")).includes("Account closed; everything is being destroyed."));
    assert.equal(await page.locator(".dialog").count(), 0, "no key to show");
  }));

test("a held engine has no Stop safely; the diagnostics switch waits for its setting; a report sent; images behind",
  on(async ({ page, agent }) => {
    const vm = Object.assign({}, agent.script["vm.status"], { mine: 0, others: 2, other_product: "Vellumix Self-Hosted",
      held: "The engine runs for 2 of Vellumix Self-Hosted; no volume of this app runs on it. To restart the engine " +
        "itself: Stop safely in Vellumix Self-Hosted." });
    delete vm.stop_says;
    agent.set({ "vm.status": vm, "diagnostics.settings": (p) => (p.auto === undefined ? after(800, { auto: false }) : {}),
      "diagnostics.send": { id: 881 }, "appliance.image.check": { behind: 2 }, "appliance.update": { updated: 2 } });
    await page.evaluate(() => VX.refresh());
    await enter(page);
    assert.equal(await page.locator('[data-fk="ac-auto"]').isChecked(), true, "drawn on until known");
    assert.equal(await page.locator('[data-fk="ac-auto"]').isDisabled(), true);
    assert.equal(await button(page, "Stop safely").count(), 0);
    assert.ok((await engineText(page)).includes("The engine runs for 2 of Vellumix Self-Hosted; no volume"));
    await until(async () => !(await page.locator('[data-fk="ac-auto"]').isDisabled()), "the setting");
    assert.equal(await page.locator('[data-fk="ac-auto"]').isChecked(), false);
    await page.locator(".toggle", { hasText: "Send error reports automatically" }).click();
    await until(() => agent.callsOf("diagnostics.settings").length === 2, "the switch sent");
    assert.deepEqual(agent.callsOf("diagnostics.settings")[1].params, { auto: true });
    await settle(page);
    assert.equal(await page.locator('[data-fk="ac-auto"]').isChecked(), true, "the value chosen when the answer has none");

    await button(page, "Send a report now").click();
    await page.waitForSelector(".toast >> text=Report #881 sent. Thank you.");
    const sent = agent.callsOf("diagnostics.send")[0];
    assert.deepEqual([sent.params.where, sent.params.message, sent.params.context.engine, sent.limit],
      ["manual", "sent from Account & engine", "Running", 60]);

    assert.ok((await engineText(page)).includes("2 appliances run an older image."));
    const checks = agent.callsOf("appliance.image.check").length;
    await button(page, "Update appliances").click();
    assert.equal(await dialog(page).locator("h2").textContent(), "Update 2 appliances?");
    await press(page, "Update");
    await until(() => agent.callsOf("appliance.image.check").length === checks + 1, "the board loaded again");
    assert.deepEqual(params(agent, "appliance.update"), [[{}, 4800]]);
  }));

test("Sign out this PC toasts its note and refreshes; Recover only while reclaimable; another code",
  on(async ({ page, agent }) => {
    let account = Object.assign({}, agent.script.account);
    agent.set({ account: () => account, "account.reclaim": {},
      "auth.signout": { signed_in: false, revoked: 2, note: "api.vellumix.example could not be reached" } });
    await enter(page);
    assert.equal(await button(page, "Recover a closed account…").count(), 0);
    account = Object.assign({}, account, { reclaimable: true });
    await page.evaluate(() => VX.refresh());
    await settle(page);
    await button(page, "Recover a closed account…").click();
    await dialog(page).locator("input").fill(" K7Q2M-XK4PA ");
    await press(page, "Recover");
    await until(() => agent.callsOf("account.reclaim").length === 1, "the reclaim");
    assert.deepEqual(params(agent, "account.reclaim"), [[{ recovery_key: "K7Q2M-XK4PA" }, 120]]);

    await button(page, "Sign out this PC").click();
    assert.equal(await dialog(page).locator("p").textContent(), "Both of this PC's tokens (the app's and the velx " +
      "command's) are revoked. Your volumes and their history stay in the vault.");
    const reads = agent.callsOf("auth.status").length;
    await press(page, "Sign out");
    await until(() => agent.callsOf("auth.status").length > reads, "the refresh");
    await settle(page);
    const toasts = await texts(page, ".toast");
    assert.ok(toasts.includes("signed out") && toasts.includes("api.vellumix.example could not be reached"), toasts.join("|"));
    assert.deepEqual(params(agent, "auth.signout"), [[{}, 120]]);

    await dismissToasts(page);
    await button(page, "Sign in with another code…").click();
    await page.waitForSelector("h1 >> text=Sign in with another code");
  }));

test("the engine not set up, and stopped: their words and buttons; the self-hosted command word",
  on(async ({ page, agent }) => {
    agent.set({ "vm.prepare": {}, "vm.start": {} });
    for (const [status, word, verb, method] of [["", "Not set up", "Set up the engine", "vm.prepare"],
      ["Stopped", "Stopped", "Start the engine", "vm.start"]]) {
      agent.set({ "vm.status": { exists: status !== "", status: status } });
      await page.evaluate(() => VX.refresh());
      await enter(page);
      assert.equal(await page.locator(".card.dark .state-word").textContent(), word);
      assert.equal(await button(page, "Stop safely").count(), 0);
      assert.equal(await page.locator(".card.dark .stat").count(), 0);
      assert.ok((await engineText(page)).includes("Engine folder: /home/it/.local/share/velx/vm"));
      const reads = agent.callsOf("hw.status").length;
      await button(page, verb).click();
      await until(() => agent.callsOf(method).length === 1 && agent.callsOf("hw.status").length > reads, verb);
      await settle(page);
      await snap(page, "account-" + (status === "" ? "setup" : "stopped"), 1500);
    }
    assert.equal(await page.locator(".card", { hasText: "API tokens" }).locator("pre").textContent(),
      "velx-sh volume list   # the velx-sh command is installed with this app");
  }, { answers: { info: Object.assign({}, INFO, { self_hosted: true, command: "velx-sh", product: "Vellumix Self-Hosted" }) } }));
