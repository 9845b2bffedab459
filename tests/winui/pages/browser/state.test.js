// The page's state record on the fake agent and the shared account: the refresh and its reads,
// what failing reads keep, the events, the key prompt of user actions, starting and mounting a
// volume, a resize, updates, the saved report and the colour scheme.
"use strict";
const nodeTest = require("node:test");
const { before, after } = nodeTest;
const assert = require("node:assert/strict");
const { launch, withPage } = require("../rig/page");
const { FakeAgent, Refusal, Failure } = require("../rig/fake-agent");
const { account, GIB } = require("../fixtures/account");

// A scenario that hangs (a redraw or a call that never comes) fails instead of stalling the suite.
const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);

let browser;
before(async () => { browser = await launch(); });
after(() => browser && browser.close());

// A page whose agent answers for the shared account (changed by tweak when given), with the
// shell's redraws recorded as "fg" or "bg" in window.renders.
function onAccount(fn, o) {
  o = o || {};
  const acct = account();
  const agent = new FakeAgent(acct.agent);
  if (o.agent) agent.set(o.agent);
  const answers = Object.assign({ keyInfo: acct.keyInfo, connect: null, info: { os: "linux" } }, o.answers);
  return () => withPage(browser, { agent: agent, answers: answers, clock: o.clock }, async (ctx) => {
    await ctx.page.evaluate(() => {
      window.renders = [];
      VX.render = (r) => window.renders.push(r && r.background ? "bg" : "fg");
    });
    await fn(Object.assign({ agent: agent, acct: acct }, ctx));
  });
}

// Waits (real time) until check() holds.
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail("timed out waiting for " + what);
}

// A promise and its opener.
function gate() {
  let open;
  const promise = new Promise((r) => { open = r; });
  return { promise: promise, open: open };
}

function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent));
}

const st = (page, expr) => page.evaluate(expr);

test("refresh: one runs, one more is queued for every caller, and each ends with a background redraw",
  onAccount(async ({ page, agent }) => {
    const first = gate();
    let n = 0;
    agent.set({ "auth.status": () => (++n === 1 ? first.promise.then(() => ({ signed_in: false })) : { signed_in: false }) });
    await page.evaluate(() => {
      window.p1 = VX.refresh();
      window.more = [VX.refresh(), VX.refresh(), VX.refresh()];
      window.shared = window.more[0] === window.more[1] && window.more[1] === window.more[2] && window.more[0] !== window.p1;
    });
    assert.equal(await st(page, () => window.shared), true);
    await until(() => agent.callsOf("auth.status").length === 1, "the first auth.status");
    first.open();
    await page.evaluate(async () => {
      await window.p1;
      window.afterFirst = window.renders[window.renders.length - 1];
      await Promise.all(window.more);
    });
    assert.equal(agent.callsOf("auth.status").length, 2);
    assert.equal(await st(page, () => window.afterFirst), "bg");
    assert.equal(await st(page, () => window.renders[window.renders.length - 1]), "bg");
    assert.equal(await st(page, () => VX.st.loaded), true);
  }, { agent: { "vm.status": { status: "Stopped" }, "mount.state": [] } }));

test("refresh reads: signed out only four methods; signed in the whole account, every status at once",
  onAccount(async ({ page, agent, acct }) => {
    // Signed out (the update check is not due).
    agent.set({ "auth.status": { signed_in: false } });
    await page.evaluate(() => { VX.st.updateCheckedAt = Date.now(); return VX.refresh(); });
    assert.deepEqual(agent.calls.map((c) => c.method), ["agent.version", "auth.status", "vm.status", "mount.state"]);

    // Signed in, with the update check due: the statuses are answered only once all four are asked.
    agent.calls.length = 0;
    const all = gate();
    agent.set({
      "auth.status": acct.agent["auth.status"],
      "volumes.status": (p) => {
        if (agent.callsOf("volumes.status").length === 4) all.open();
        return all.promise.then(() => acct.statuses[p.volume_id]);
      },
    });
    await page.evaluate(() => { VX.st.agentVersion = ""; VX.st.updateCheckedAt = 0; return VX.refresh(); });
    const want = [
      ["agent.version", 5], ["update.check", 20], ["auth.status", 10], ["vm.status", 30], ["mount.state", 10],
      ["volumes.list", 30], ["account", 30], ["stores.list", 30], ["appliance.orphans", 30], ["appliance.list", 30],
      ["volumes.status", 30, { volume_id: 101 }], ["volumes.status", 30, { volume_id: 102 }],
      ["volumes.status", 30, { volume_id: 103 }], ["volumes.status", 30, { volume_id: 104 }],
      ["recoveries.list_for_volume", 60, { volume_id: 101 }], ["recoveries.list_for_volume", 60, { volume_id: 102 }],
      ["recoveries.list_for_volume", 60, { volume_id: 103 }], ["recoveries.list_for_volume", 60, { volume_id: 104 }],
    ];
    assert.deepEqual(agent.calls.map((c) => [c.method, c.limit, c.params]),
      want.map(([m, limit, params]) => [m, limit, params || {}]));

    const seen = await page.evaluate(() => ({
      volumes: VX.st.volumes.length,
      statuses: Object.keys(VX.st.statuses),
      local: VX.st.localAppliances,
      orphans: VX.st.orphans.map((o) => o.container),
      ready: VX.st.readyCopies.map((c) => [c.name, c.source_name]),
      keys: VX.st.keys,
      offsite: VX.st.volumes.map((v) => VX.offsiteState(v).label),
      appliance: VX.st.volumes.map((v) => VX.applianceState(v).label),
    }));
    assert.deepEqual(seen, {
      volumes: 4,
      statuses: ["101", "102", "103", "104"],
      local: { "velx-ledger": "Up 3 hours", "velx-scans": "Up 3 hours", "velx-cad-disk": "Up 12 minutes",
        "velx-old-share": "Exited (0) 3 days ago" },
      orphans: ["velx-old-share"],
      ready: [["ledger-2026-12-20", "ledger"]],
      // ledger and its copy share one key, asked for once.
      keys: { ledger: { path: "/home/it/.velx/velx-ledger.key", exists: true } },
      offsite: ["100% · synced", "97% · uploading", "100% · synced", "100% · synced"],
      appliance: ["running here", "running here", "running here", "running on a Mac"],
    });
  }));

test("failing reads keep the last values; with the engine stopped the appliance maps are empty",
  onAccount(async ({ page, agent, acct }) => {
    await page.evaluate(() => VX.refresh());
    const volumes = acct.volumes.concat([{ id: 105, name: "fresh", presentation_type: "smb",
      appliance: { container: "velx-fresh" } }]);
    agent.set({
      "vm.status": { exists: true, status: "Stopped" },
      "volumes.list": volumes,
      "volumes.status": (p) => (p.volume_id === 101 || p.volume_id === 105 ? new Failure("the control plane timed out") :
        { appliance: { online: false, connected: false } }),
      "recoveries.list_for_volume": { recoveries: [] },
      "appliance.orphans": [],
      "appliance.list": [],
    });
    await page.evaluate(() => VX.refresh());
    const seen = await page.evaluate(() => ({
      kept: VX.st.statuses[101].offsite.percent,
      fresh: VX.offsiteState(VX.volumeByID(105)),
      scans: VX.applianceState(VX.volumeByID(102)).label,
      maps: [VX.st.localAppliances, VX.st.retiredAppliances, VX.st.offlineSince],
      orphans: VX.st.orphans.length,
    }));
    assert.deepEqual(seen, {
      kept: 100,
      fresh: { label: "…", tone: "muted" },
      scans: "engine stopped",
      maps: [{}, {}, {}],
      orphans: 1,
    });
  }));

test("events: each changes its part of the record, and redraws unless it says otherwise",
  onAccount(async ({ page, agent, host }) => {
    await page.evaluate(() => VX.connect());
    assert.equal(await st(page, () => VX.st.phase), "ready");
    const cases = [
      // [event, payload, background redraw, what the record or the toasts show afterwards]
      ["volumes.progress", { volume_id: 777, message: "growing", resize: { state: "growing" } }, true,
        () => VX.st.statuses[777]],
      ["volumes.progress", { volume_id: 101, message: "nothing" }, true, () => VX.st.statuses[101].resize],
      ["vm.progress", { step: "start", message: "starting the engine" }, false,
        () => [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent)],
      ["enroll.link", { link: "" }, false, () => [VX.st.switching, VX.st.pendingEnrol]],
      ["enroll.link", { link: "vellumix://enroll?code=AB12-CD34" }, true, () => [VX.st.switching, VX.st.pendingEnrol]],
      ["host.message", { message: "The key is copied.", error: false }, false,
        () => [...document.querySelectorAll("#toasts .toast:not(.error)")].map((t) => t.textContent).pop()],
      ["host.message", { message: "The folder could not be opened.", error: true }, false,
        () => [...document.querySelectorAll("#toasts .toast.error")].map((t) => t.textContent)],
      ["vm.changed", { status: "Stopped" }, true, () => [VX.st.vm.status, VX.st.vmKnown, VX.engineRunning()]],
      ["something.else", { x: 1 }, false, () => null],
    ];
    const want = [
      { resize: { state: "growing" } },
      {},
      ["starting the engine"],
      [false, ""],
      [true, "vellumix://enroll?code=AB12-CD34"],
      "The key is copied.",
      ["The folder could not be opened."],
      ["Stopped", true, false],
      null,
    ];
    for (let i = 0; i < cases.length; i++) {
      const [name, payload, redraws, read] = cases[i];
      const before = await st(page, () => window.renders.length);
      await agent.emit(name, payload);
      const drawn = await st(page, () => window.renders.slice());
      assert.deepEqual(drawn.slice(before), redraws ? ["bg"] : [], name + " redraw");
      assert.deepEqual(await page.evaluate(read), want[i], name + " " + JSON.stringify(payload));
    }

    // agent.down while ready keeps the message and connects again; while connecting it is ignored.
    const hold = gate();
    host.answers.connect = () => hold.promise;
    await agent.emit("agent.down", { message: "The connection to the agent ended." });
    assert.deepEqual(await page.evaluate(() => [VX.st.phase, VX.st.agentError]),
      ["connecting", "The connection to the agent ended."]);
    await agent.emit("agent.down", { message: "again" });
    await until(() => host.callsOf("connect").length === 2, "the second connect");
    hold.open(null);
    await until(() => st(page, () => VX.st.phase === "ready"), "ready again");
    assert.equal(host.callsOf("connect").length, 2);
  }, { clock: true }));

test("run: a missing key is asked for once, put, and the call repeated once; other refusals are toasted",
  onAccount(async ({ page, agent }) => {
    await page.evaluate(() => VX.refresh());
    const refusals = [
      new Refusal(-32003, "the volume key is missing"),
      new Failure("ledger is protected by a key only you hold"),
      new Failure("the key file here is not the key ledger was created with"),
    ];
    for (const refusal of refusals) {
      agent.calls.length = 0;
      let n = 0;
      agent.set({ "appliance.deploy": () => (++n === 1 ? refusal : { volume_id: 101 }), "key.put": { notice: "" } });
      await page.evaluate(() => { window.result = VX.run("appliance.deploy", { volume_id: 101 }, { timeout: 1800 }); });
      await page.waitForSelector("#modal-root .dialog");
      assert.deepEqual(await texts(page, "#modal-root .dlg-heading"), ["Key of ledger"]);
      await page.fill("#modal-root .dialog input", "  AAAA-BBBB-CCCC  ");
      await page.click("#modal-root .dialog button:has-text('Save key')");
      assert.deepEqual(await page.evaluate(() => window.result), { volume_id: 101 }, refusal.message || refusal.sentence);
      assert.deepEqual(agent.calls.map((c) => [c.method, c.params, c.limit]), [
        ["appliance.deploy", { volume_id: 101 }, 1800],
        ["key.put", { volume_id: 101, key: "AAAA-BBBB-CCCC" }, 60],
        ["appliance.deploy", { volume_id: 101 }, 1800],
      ]);
      assert.equal(await st(page, () => VX.st.busy), 0);
    }
    assert.deepEqual((await texts(page, "#toasts .toast")).slice(-1), ["The key of ledger is on this PC."]);
    assert.deepEqual(await texts(page, "#toasts .toast.error"), []);

    // The retry refused again: no second prompt, the refusal is toasted.
    agent.set({ "appliance.deploy": new Refusal(-32003, "still not the key") });
    await page.evaluate(() => { window.result = VX.run("appliance.deploy", { volume_id: 101 }); });
    await page.fill("#modal-root .dialog input", "WRONG");
    await page.click("#modal-root .dialog button:has-text('Save key')");
    assert.equal(await page.evaluate(() => window.result), undefined);
    assert.deepEqual(await texts(page, "#toasts .toast.error"), ["still not the key"]);
    assert.deepEqual(await texts(page, "#modal-root .dialog"), []);

    // A cancelled prompt: no toast; a refusal for a volume not in the list: toasted, no prompt.
    await page.evaluate(() => { document.getElementById("toasts").replaceChildren(); window.result = VX.run("mount.attach", { volume_id: 104 }); });
    await page.waitForSelector("#modal-root .dialog");
    assert.deepEqual(await texts(page, "#modal-root .dlg-heading"), ["Key of ledger-copy"]);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.result), undefined);
    agent.set({ "volumes.status": new Refusal(-32003, "the volume key is missing") });
    assert.equal(await page.evaluate(() => VX.run("volumes.status", { volume_id: 999 })), undefined);
    assert.equal(await page.evaluate(() => VX.run("volumes.status", {})), undefined);
    assert.deepEqual(await texts(page, "#toasts .toast.error"), ["the volume key is missing", "the volume key is missing"]);
    assert.deepEqual(await texts(page, "#modal-root .dialog"), []);
    assert.equal(await st(page, () => VX.st.busy), 0);
  }, { agent: { "mount.attach": new Refusal(-32003, "the volume key is missing") } }));

test("deployAndMount: one start per volume, NFS served without attach, attach retries and the toasts",
  onAccount(async ({ page, agent, host }) => {
    await page.evaluate(() => VX.refresh());
    const deploy = gate();
    agent.set({ "appliance.deploy": () => deploy.promise });
    // A second start of the same volume while the first runs does nothing.
    await page.evaluate(() => {
      window.firstStart = VX.deployAndMount(102, "scans", { created: true });
      return VX.deployAndMount(102, "scans", { created: true });
    });
    await until(() => agent.callsOf("appliance.deploy").length === 1, "the deploy");
    assert.equal(await st(page, () => VX.st.mounting[102]), "starting");
    deploy.open({ volume_id: 102 });
    await page.evaluate(() => window.firstStart);
    assert.deepEqual(agent.callsOf("appliance.deploy").map((c) => [c.params, c.limit]), [[{ volume_id: 102 }, 1800]]);
    assert.equal(agent.callsOf("mount.attach").length, 0);
    assert.deepEqual((await texts(page, "#toasts .toast")).slice(-2),
      ["Starting the appliance for scans…", "scans is served: its appliance is running"]);
    assert.deepEqual(await st(page, () => VX.st.mounting), {});

    // SMB: "no free drive letter" ends the tries at once; any other failure is tried four times, 5 s apart.
    agent.set({ "appliance.deploy": {}, "mount.attach": new Failure("no free drive letter is left on this computer") });
    await page.evaluate(() => VX.deployAndMount(101, "ledger"));
    assert.equal(agent.callsOf("mount.attach").length, 1);
    assert.deepEqual((await texts(page, "#toasts .toast.error")).slice(-1), ["no free drive letter is left on this computer"]);

    agent.calls.length = 0;
    const waiting = "127.0.0.1 is not answering on port 4451 yet (the appliance is still starting): try again in a moment";
    agent.set({ "mount.attach": new Failure(waiting) });
    await page.evaluate(() => { window.mounted = VX.deployAndMount(101, "ledger"); });
    for (let tries = 1; tries <= 4; tries++) {
      await until(() => agent.callsOf("mount.attach").length === tries, "try " + tries);
      await host.idle();
      await page.clock.runFor(4999);
      await new Promise((r) => setTimeout(r, 30));
      assert.equal(agent.callsOf("mount.attach").length, tries);
      await page.clock.runFor(1);
    }
    await page.evaluate(() => window.mounted);
    assert.equal(agent.callsOf("mount.attach").length, 4);
    assert.deepEqual(agent.callsOf("mount.attach").map((c) => c.limit), [420, 420, 420, 420]);
    assert.deepEqual((await texts(page, "#toasts .toast.error")).slice(-1), [waiting]);

    // iSCSI: the mount point loses its device prefix.
    agent.set({ "mount.attach": { volume_id: 103, mountpoint: "\\\\.\\PHYSICALDRIVE2", protocol: "iscsi" } });
    await page.evaluate(() => VX.deployAndMount(103, "cad-disk"));
    assert.deepEqual((await texts(page, "#toasts .toast")).slice(-1), ["cad-disk is connected as PHYSICALDRIVE2."]);
    agent.set({ "mount.attach": { mountpoint: "L:" } });
    await page.evaluate(() => VX.deployAndMount(101, "ledger"));
    assert.deepEqual((await texts(page, "#toasts .toast")).slice(-1), ["ledger is mounted as L:."]);
  }, { clock: true }));

test("resizeVolume and the derived figures", onAccount(async ({ page, agent }) => {
  await page.evaluate(() => VX.refresh());
  const resized = gate();
  agent.set({ "volumes.resize": () => resized.promise });
  const before = agent.callsOf("auth.status").length;
  await page.evaluate(() => { window.resizing = VX.resizeVolume(101, "ledger", 300, true); });
  await until(() => agent.callsOf("volumes.resize").length === 1, "the resize");
  assert.deepEqual(agent.callsOf("volumes.resize").map((c) => [c.params, c.limit]),
    [[{ volume_id: 101, size_bytes: 300 * GIB }, 21600]]);
  await page.clock.runFor(3999);
  assert.equal(agent.callsOf("auth.status").length, before);
  await page.clock.runFor(1);
  await until(() => agent.callsOf("auth.status").length === before + 1, "the refresh after 4 s");
  await page.clock.runFor(60000);
  assert.equal(agent.callsOf("auth.status").length, before + 1);
  resized.open({ changed: true, remounted: true });
  await page.evaluate(() => window.resizing);
  assert.deepEqual((await texts(page, "#toasts .toast")).slice(-1), ["ledger is now 300 GB and mounted again."]);
  assert.equal(await st(page, () => VX.st.busy), 0);

  const figures = await page.evaluate(() => {
    const out = {};
    const acct = VX.st.account;
    VX.st.account = { capacity_gb: 1.5 };
    out.capacity = VX.capacityBytes();
    VX.st.account = {};
    out.capacityFromSignIn = VX.capacityBytes();
    out.plans = [["PRO business", VX.st.auth], ["", { tenant: { name: "Harbor Print" } }],
      ["", { tenant: { name: "it@harbor-print.example" } }]].map(([plan, auth]) => {
      VX.st.account = { plan: plan };
      const keep = VX.st.auth;
      VX.st.auth = auth;
      const name = VX.planName();
      VX.st.auth = keep;
      return name;
    });
    VX.st.account = acct;
    out.used = VX.usedBytes();
    out.stores = ["https://api.vellumix.example", "https://eu.api.vellumix.example:8443/v1", "",
      "https://velx.harbor-print.example"].map((api) => {
      const keep = VX.st.auth;
      VX.st.auth = { signed_in: true, api: api };
      const name = VX.homeStore();
      VX.st.auth = keep;
      return name;
    });
    const vol = (id) => VX.volumeByID(id);
    out.resize = [VX.resizeOf(vol(103)).phase, VX.resizeOf(vol(101))];
    out.keys = [VX.keyOwner(vol(104)), VX.keyPathText(vol(104)), VX.keyPathText(vol(102))];
    out.canMove = [101, 104].map((id) => VX.canMoveHere(vol(id)));
    return out;
  });
  assert.deepEqual(figures, {
    capacity: 1610612736,
    capacityFromSignIn: 2048 * GIB,
    plans: ["Pro Business plan", "Harbor Print", "Your plan"],
    used: 1310 * GIB,
    stores: ["Vellumix storage", "Vellumix storage", "Vellumix storage",
      "Storage of the control plane velx.harbor-print.example"],
    resize: ["extending the disk", {}],
    keys: ["ledger", "/home/it/.velx/velx-ledger.key", "~/.velx/velx-scans.key"],
    canMove: [false, true],
  });
}, { clock: true }));

test("updates: quiet and manual checks, and installing", onAccount(async ({ page, agent, host }) => {
  agent.set({ "update.check": new Failure("the release feed is not reachable") });
  await page.evaluate(() => VX.checkUpdate(true));
  assert.deepEqual(await page.evaluate(() => [VX.st.update, VX.updateStatus(), VX.updateCheckDue()]),
    [{ error: "the release feed is not reachable" }, "Update check failed: the release feed is not reachable", false]);
  await page.clock.runFor(10 * 60 * 1000 - 1000);
  assert.equal(await page.evaluate(() => VX.updateCheckDue()), false);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => VX.updateCheckDue()), true);

  agent.set({ "update.check": { available: true, latest: "1.9.0" } });
  await page.evaluate(() => VX.checkUpdate(true));
  assert.equal(await page.evaluate(() => VX.updateStatus()), "Vellumix 1.9.0 is available.");
  agent.set({ "update.check": new Failure("the release feed is not reachable") });
  await page.evaluate(() => VX.checkUpdate(false));
  assert.equal(await page.evaluate(() => VX.updateStatus()), "Vellumix 1.9.0 is available.");
  assert.deepEqual(await texts(page, "#toasts .toast.error"), ["the release feed is not reachable"]);

  // Installing: download, run the installer, quit 1.5 s later.
  agent.set({ "update.download": { path: "/tmp/velx/vellumix-1.9.0.deb" } });
  host.answers.runInstaller = null;
  host.answers.quit = null;
  await page.evaluate(() => VX.installUpdate());
  assert.deepEqual(agent.callsOf("update.download").map((c) => c.limit), [900]);
  assert.deepEqual(host.callsOf("runInstaller").map((c) => c.args), [["/tmp/velx/vellumix-1.9.0.deb"]]);
  await page.clock.runFor(1499);
  assert.equal(host.callsOf("quit").length, 0);
  await page.clock.runFor(1);
  await until(() => host.callsOf("quit").length === 1, "quit");
  assert.equal(await page.evaluate(() => VX.st.updating), false);

  // The installer does not start: its sentence, where it is, and the file shown.
  host.answers.runInstaller = new Failure("The installer could not be started.");
  host.answers.revealPath = new Failure("no file manager");
  await page.evaluate(() => VX.installUpdate());
  assert.deepEqual((await texts(page, "#toasts .toast.error")).slice(-1),
    ["The installer could not be started. The installer is at /tmp/velx/vellumix-1.9.0.deb."]);
  assert.deepEqual(host.callsOf("revealPath").map((c) => c.args), [["/tmp/velx/vellumix-1.9.0.deb"]]);
  agent.set({ "update.download": {} });
  await page.evaluate(() => VX.installUpdate());
  assert.deepEqual((await texts(page, "#toasts .toast.error")).slice(-1), ["No installer was downloaded."]);
  assert.equal(host.callsOf("runInstaller").length, 2);
}, { clock: true }));

test("saveReport: the report's context, the path toasted and shown", onAccount(async ({ page, agent, host }) => {
  await page.evaluate(() => VX.refresh());
  agent.set({ "diagnostics.save": { path: "/home/it/.local/share/velx/reports/report-1.zip" } });
  await page.evaluate(() => { VX.st.appVersion = "1.8.2"; return VX.saveReport(); });
  assert.deepEqual(agent.callsOf("diagnostics.save").map((c) => [c.params, c.limit]), [[{
    where: "manual", message: "saved from the app",
    context: { app: "desktop-linux", app_version: "1.8.2", engine: "Running", signed_in: true },
  }, 90]]);
  assert.deepEqual((await texts(page, "#toasts .toast")).slice(-1),
    ["Report saved to /home/it/.local/share/velx/reports/report-1.zip. Send it to support@vellumix.example."]);
  assert.deepEqual(host.callsOf("revealPath").map((c) => c.args), [["/home/it/.local/share/velx/reports/report-1.zip"]]);
}, { answers: { revealPath: null } }));

test("applyTheme: the scheme's classes, kept across a reload, unknown names as auto, and failing storage",
  onAccount(async ({ page }) => {
    const classes = () => page.evaluate(() => [...document.documentElement.classList].sort().join(" "));
    const want = { auto: "", light: "light", dark: "dark", black: "black dark", amber: "amber dark",
      lucid: "light lucid", nonsense: "" };
    for (const [name, cls] of Object.entries(want)) {
      await page.evaluate((n) => VX.applyTheme(n), name);
      assert.equal(await classes(), cls, name);
      assert.equal(await page.evaluate(() => localStorage.getItem("velx-theme")), name === "nonsense" ? "auto" : name);
    }
    await page.evaluate(() => VX.applyTheme("amber"));
    await page.reload();
    assert.equal(await page.evaluate(() => VX.themeName()), "amber");
    await page.evaluate(() => localStorage.setItem("velx-theme", "sepia"));
    assert.equal(await page.evaluate(() => VX.themeName()), "auto");
    const kept = await page.evaluate(() => {
      Storage.prototype.setItem = () => { throw new Error("quota"); };
      VX.applyTheme("lucid");
      return [VX.themeName(), document.documentElement.className];
    });
    assert.deepEqual(kept, ["lucid", "lucid light"]);
  }));
