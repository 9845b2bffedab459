// The window shell on the fake agent: drawing that never lands under the user's hand, the
// waiting screens, the sign-in with its refusals, trust block and links from outside, the
// navigation with its foot and banner, and the tray menu's state and choices.
"use strict";
const nodeTest = require("node:test");
const { before, after } = nodeTest;
const assert = require("node:assert/strict");
const { launch, withPage } = require("../rig/page");
const { FakeAgent, Refusal, Failure } = require("../rig/fake-agent");
const { account } = require("../fixtures/account");
const { shot } = require("../rig/shots");

// A scenario that hangs fails instead of stalling the suite.
const test = (name, fn) => nodeTest(name, { timeout: 60000 }, fn);

let browser;
before(async () => { browser = await launch(); });
after(() => browser && browser.close());

const EMAIL = "it@harbor-print.example";
const LINK = "vellumix://enroll?code=velx-7KQ2-9PLM&api=https%3A%2F%2Fvelx.harbor.example";

// The page with its shell, on the shared account's agent (signed out with signedOut); info says
// what the app was started with.
function onShell(fn, o) {
  o = o || {};
  const acct = account();
  const agent = new FakeAgent(acct.agent);
  agent.set({ "preflight.run": [{ name: "Virtualization", ok: true, info: "KVM answers" }] });
  if (o.signedOut) agent.set({ "auth.status": { signed_in: false } });
  if (o.agent) agent.set(o.agent);
  const info = Object.assign({ version: "1.8.2", product: "Vellumix", os: "linux", enroll: "" }, o.info);
  const answers = Object.assign({ keyInfo: acct.keyInfo, connect: null, info: info, trayState: null }, o.answers);
  return () => withPage(browser, { shell: true, agent: agent, answers: answers, clock: o.clock, colorScheme: o.scheme },
    async (ctx) => fn(Object.assign({ agent: agent, acct: acct }, ctx)));
}

async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail("timed out waiting for " + what);
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const has = (page, selector) => page.$(selector).then((el) => el !== null);
// Lets the page's answers and redraws settle (they need no timer, so this works while the page's
// clock stands still).
const settle = async (page) => {
  await new Promise((r) => setTimeout(r, 150));
  await page.evaluate(() => Promise.resolve());
};

// A board of the test's own that counts its draws, with text to select and a list to open.
async function countingBoard(page) {
  await page.evaluate(() => {
    window.draws = 0;
    VX.boards.volumes = {
      render: function () {
        window.draws += 1;
        return VX.h("div.board", VX.h("p", { id: "words" }, "Words to select on the board"),
          VX.select({ fk: "list", options: [["a", "A"], ["b", "B"]] }),
          VX.input({ fk: "field", placeholder: "field" }));
      },
    };
    VX.go("volumes");
  });
  await until(() => page.evaluate(() => window.draws > 0), "the board");
}

const draws = (page) => page.evaluate(() => window.draws);

test("typing while the 15 s refresh lands keeps the focus, the caret and the selection", onShell(async ({ page }) => {
  await page.waitForSelector("[data-fk=fr-code]");
  await page.click("[data-fk=fr-code]");
  await page.keyboard.type("velx-ABCD-EFGH");
  await page.evaluate(() => document.querySelector("[data-fk=fr-code]").setSelectionRange(5, 9));
  const before = await page.$("[data-fk=fr-code]");
  // The refresh lands at 15 s; a redraw held by the selection comes by 35 s.
  await page.clock.runFor(15000);
  await settle(page);
  await page.clock.runFor(21000);
  await settle(page);
  await until(async () => (await page.$("[data-fk=fr-code]")) !== null, "the field");
  const field = await page.evaluate(() => {
    const el = document.activeElement;
    return { fk: el.dataset.fk, value: el.value, start: el.selectionStart, end: el.selectionEnd };
  });
  assert.deepEqual(field, { fk: "fr-code", value: "velx-ABCD-EFGH", start: 5, end: 9 });
  // The field was drawn again (a refresh redraws), yet the user's place in it is kept.
  assert.equal(await before.evaluate((el) => el.isConnected), false);
}, { signedOut: true, clock: true }));

test("background redraws wait for a selection, an open list and a held button, each for a while",
  onShell(async ({ page }) => {
    await countingBoard(page);
    const holds = [
      { what: "a selection", limit: 30000,
        start: () => page.evaluate(() => {
          const r = document.createRange();
          r.selectNodeContents(document.getElementById("words"));
          document.getSelection().removeAllRanges();
          document.getSelection().addRange(r);
        }),
        end: () => page.evaluate(() => document.getSelection().removeAllRanges()) },
      { what: "an open list", limit: 20000,
        start: async () => {
          await page.dispatchEvent("select", "pointerdown");
          await page.dispatchEvent("select", "pointerup");
        },
        end: () => page.keyboard.press("Escape") },
      { what: "a held button", limit: 10000,
        start: async () => {
          const box = await page.$eval("#words", (el) => { const b = el.getBoundingClientRect(); return [b.x + 5, b.y + 5]; });
          await page.mouse.move(box[0], box[1]);
          await page.mouse.down();
        },
        end: () => page.mouse.up() },
    ];
    for (const hold of holds) {
      await hold.start();
      await settle(page);
      let n = await draws(page);
      await page.evaluate(() => VX.render({ background: true }));
      await settle(page);
      assert.equal(await draws(page), n, hold.what + " holds a background redraw");
      // The user's own redraw is never put off.
      await page.evaluate(() => VX.render({}));
      await settle(page);
      assert.equal(await draws(page), n + 1, hold.what + " lets a foreground redraw through");
      // A selection goes with the text drawn again: the user makes it anew.
      if (hold.what === "a selection") await hold.start();
      n += 1;
      await page.evaluate(() => VX.render({ background: true }));
      await page.clock.runFor(hold.limit - 1500);
      await settle(page);
      assert.equal(await draws(page), n, hold.what + " still holds");
      await page.clock.runFor(6500);
      await settle(page);
      assert.ok((await draws(page)) >= n + 1, hold.what + " is drawn within 5 s after its limit");
      await hold.end();
      await settle(page);
    }
  }, { clock: true }));

test("a board that throws shows the error screen, and the next redraw recovers", onShell(async ({ page }) => {
  await page.waitForSelector(".nav");
  await page.evaluate(() => {
    window.fail = true;
    VX.boards.volumes = { render: function () {
      if (window.fail) throw new Error("the board broke");
      return VX.h("div.board", { id: "fine" }, "fine");
    } };
    VX.go("volumes");
  });
  await page.waitForSelector("text=This screen could not be drawn");
  assert.match(await text(page, "pre"), /the board broke/);
  await page.evaluate(() => { window.fail = false; VX.render({}); });
  await page.waitForSelector("#fine");
}));

test("the waiting screens: connecting, starting and down with Retry", () => {
  // The first connect waits for the test, then gives what the test put in place.
  let open;
  const first = new Promise((r) => { open = r; });
  let outcome = new Failure("the agent could not be started: velx-agent is missing");
  return onShell(async ({ page, host }) => {
    await page.waitForSelector("text=Connecting to the Vellumix background service…");
    await shot(page, "connecting", "light");
    await host.emit("agent.starting", null);
    await page.waitForSelector("text=Starting the Vellumix background service…");
    open();
    await page.waitForSelector("text=The Vellumix background service is not answering");
    assert.equal(await text(page, "[role=alert]"), "the agent could not be started: velx-agent is missing");
    assert.match(await text(page, ".center"), /The service \(velx-agent\) holds this PC's sign-in/);
    await shot(page, "down", "light");
    outcome = null;
    await page.click("text=Retry");
    await page.waitForSelector(".nav");
  }, { answers: { connect: () => first.then(() => outcome) } })();
});

test("sign-in: refusals before the agent, the same request from Enter and the button, another control plane",
  onShell(async ({ page, agent, host }) => {
    await page.waitForSelector("text=Welcome to Vellumix");
    await shot(page, "signin", "light");
    await page.fill("[data-fk=fr-code]", "   ");
    await page.click("button.primary >> text=Sign in");
    await page.waitForSelector("text=Paste the code or the link first.");
    await page.fill("[data-fk=fr-code]", "velx_3f9a2c");
    await page.press("[data-fk=fr-code]", "Enter");
    await page.waitForSelector("text=That is an API token. The app signs in with an enrolment code (velx-…) or link: " +
      "on the Download page, Create enrolment code.");
    assert.equal(agent.callsOf("auth.enroll").length, 0);

    agent.set({ "auth.enroll": new Refusal(-32602, "the code has expired") });
    await page.fill("[data-fk=fr-code]", " velx-AAAA-BBBB ");
    await page.press("[data-fk=fr-code]", "Enter");
    await page.waitForSelector("p.error >> text=the code has expired");
    await page.click("button.primary >> text=Sign in");
    await until(() => agent.callsOf("auth.enroll").length === 2, "the second sign-in");
    assert.deepEqual(agent.callsOf("auth.enroll").map((c) => [c.params, c.limit]),
      [[{ code: "velx-AAAA-BBBB" }, 60], [{ code: "velx-AAAA-BBBB" }, 60]]);
    assert.equal(await page.$$eval(".toast", (t) => t.length), 0, "a refusal is never a toast");

    await page.click("text=Another control plane");
    await page.fill("[data-fk=fr-api]", "  10.0.4.2  ");
    await page.press("[data-fk=fr-api]", "Enter");
    await until(() => agent.callsOf("auth.enroll").length === 3, "the third sign-in");
    assert.deepEqual(agent.callsOf("auth.enroll")[2].params, { code: "velx-AAAA-BBBB", api: "10.0.4.2" });
  }, { signedOut: true }));

test("sign-in: the trust block, then success shows Volumes and offers to set up the engine",
  onShell(async ({ page, agent }) => {
    const ca = { api: "https://velx.harbor.example", subject: "CN=Harbor Print Root CA",
      display: "5E:8F:11:2A", fingerprint: "5e8f112a" };
    let signedIn = false;
    agent.set({
      "auth.enroll": (p) => {
        if (!p.ca_fingerprint) return new Refusal(-32004, "no one trusts its authority", 0, ca);
        signedIn = true;
        return { email: EMAIL };
      },
      "auth.status": () => (signedIn ? account().agent["auth.status"] : { signed_in: false }),
      "vm.status": () => ({ exists: false }),
    });
    await page.fill("[data-fk=fr-code]", "velx-AAAA-BBBB");
    await page.click("button.primary >> text=Sign in");
    await page.waitForSelector("text=https://velx.harbor.example signs with its own certificate authority.");
    assert.equal(await text(page, ".trust .mono"), "5E:8F:11:2A");
    assert.equal(await has(page, "p.error"), false);
    await shot(page, "signin-trust", "light");
    await page.click("text=Trust this authority and sign in");
    await page.waitForSelector("text=Signed in as " + EMAIL + ". The velx command works too.");
    assert.deepEqual(agent.callsOf("auth.enroll")[1].params, { code: "velx-AAAA-BBBB", ca_fingerprint: "5e8f112a" });
    await page.waitForSelector(".dialog >> text=Set up the engine?");
    assert.match(await text(page, ".dialog"), /downloads about 600 MB from dl\.vellumix\.example and takes a few minutes\./);
    assert.equal(await text(page, ".nav-item.on"), "Volumes");
  }, { signedOut: true }));

test("links from outside ask first: a start link signed out, Cancel, and a link handed over while signed in",
  onShell(async ({ page, agent, host }) => {
    agent.set({ "auth.enroll": { email: "new@harbor.example" } });
    await page.waitForSelector(".dialog >> text=Sign in with this link?");
    assert.match(await text(page, ".dialog"), /It signs this PC in at https:\/\/velx\.harbor\.example\./);
    assert.equal(agent.callsOf("auth.enroll").length, 0);
    await page.click(".dialog >> text=Cancel");
    await page.waitForSelector(".dialog", { state: "detached" });
    assert.equal(await page.inputValue("[data-fk=fr-code]"), LINK);
    assert.equal(agent.callsOf("auth.enroll").length, 0);
    await page.click("button.primary >> text=Sign in");
    await until(() => agent.callsOf("auth.enroll").length === 1, "the sign-in");
    assert.deepEqual(agent.callsOf("auth.enroll")[0].params, { code: LINK });
  }, { signedOut: true, info: { enroll: LINK } }));

test("a link handed over while signed in asks to replace the sign-in; a start link waits for the banner",
  onShell(async ({ page, agent, host }) => {
    await page.waitForSelector(".nav");
    // The start's link waits while this PC is signed in.
    assert.equal(await has(page, ".dialog"), false);
    agent.set({ "auth.status": Object.assign({}, account().agent["auth.status"],
      { control_plane: { reachable: false, message: "the control plane does not answer" } }) });
    await page.evaluate(() => VX.refresh());
    await page.waitForSelector(".banner >> text=the control plane does not answer");
    await page.click(".banner >> text=Sign in with another code…");
    await page.waitForSelector("h1 >> text=Sign in with another code");
    await page.waitForSelector(".dialog >> text=Sign in with this link?");
    assert.match(await text(page, ".dialog"), new RegExp("in place of " + EMAIL.replace(/\./g, "\\.") + "\\."));
    await page.click(".dialog >> text=Cancel");
    await page.waitForSelector(".dialog", { state: "detached" });
    await page.click(".signin >> text=Cancel");
    await page.waitForSelector(".nav");

    const other = "vellumix://enroll?code=velx-ZZZZ-YYYY&ca=AB%3ACD";
    await host.emit("enroll.link", { link: other });
    await page.waitForSelector("h1 >> text=Sign in with another code");
    await page.waitForSelector(".dialog >> text=Sign in with this link?");
    assert.match(await text(page, ".dialog"),
      new RegExp("at https://api\\.vellumix\\.example, trusting the certificate authority AB:CD, in place of " +
        EMAIL.replace(/\./g, "\\.") + "\\."));
    agent.set({ "auth.enroll": { email: EMAIL } });
    await page.click(".dialog button.primary");
    await until(() => agent.callsOf("auth.enroll").length === 1, "the sign-in");
    assert.deepEqual(agent.callsOf("auth.enroll")[0].params,
      { code: other, api: "https://api.vellumix.example", ca_fingerprint: "AB:CD" });
  }, { info: { enroll: LINK } }));

// The links a web page could open to name one control plane and sign in at another.
const AMBIGUOUS = [
  ["an escaped key", "vellumix://enroll?code=velx-7KQ2-9PLM&%61pi=http://b.example", "a key is escaped"],
  ["a malformed escape, then a second address",
    "vellumix://enroll?code=velx-7KQ2-9PLM&api=http://a.example/%ZZ&api=http://b.example", "an escape is malformed"],
  ["a semicolon, then a second address",
    "vellumix://enroll?code=velx-7KQ2-9PLM&api=http://a.example;x&api=http://b.example", "it holds a \";\""],
  ["an address given twice", "vellumix://enroll?code=velx-7KQ2-9PLM&api=http://a.example&api=http://b.example",
    "a key is given twice"],
  ["an authority given twice", "vellumix://enroll?code=velx-7KQ2-9PLM&api=http://a.example&ca=aa&ca=bb",
    "a key is given twice"],
  ["an escape that is not UTF-8 text", "vellumix://enroll?code=velx-7KQ2-9PLM&api=http://a.example/%FF",
    "an escape is malformed"],
];

test("a link that reads two ways is refused; the dialog names the address and authority the sign-in passes on",
  onShell(async ({ page, agent, host }) => {
    await page.waitForSelector("h1 >> text=Welcome to Vellumix");
    for (const [label, link, why] of AMBIGUOUS) {
      await host.emit("enroll.link", { link: link });
      await page.waitForSelector("p.error >> text=that enrolment link is ambiguous (" + why + "): ask for a new one");
      assert.equal(await has(page, ".dialog"), false, label);
      assert.equal(await page.inputValue("[data-fk=fr-code]"), "", label);
    }
    assert.equal(agent.callsOf("auth.enroll").length, 0);

    // An escaped address and authority, a fragment, and U+202E in the address: the dialog shows
    // the decoded values with the control written out, and the sign-in passes exactly those.
    agent.set({ "auth.enroll": { email: "new@harbor.example" } });
    const link = "vellumix://enroll?code=velx-7KQ2-9PLM&api=https%3A%2F%2Fb.example%2F%E2%80%AEmoc.a&ca=5E%3A8F" +
      "#api=http://c.example";
    await host.emit("enroll.link", { link: link });
    await page.waitForSelector(".dialog >> text=Sign in with this link?");
    assert.equal(await text(page, ".dialog .dlg-body"), "It signs this PC in at https://b.example/\\u202emoc.a, " +
      "trusting the certificate authority 5E:8F.");
    assert.equal(await has(page, "p.error"), false, "the refusal before is gone");
    await page.click(".dialog button.primary");
    await until(() => agent.callsOf("auth.enroll").length === 1, "the sign-in");
    assert.deepEqual(agent.callsOf("auth.enroll")[0].params,
      { code: link, api: "https://b.example/\u202emoc.a", ca_fingerprint: "5E:8F" });
  }, { signedOut: true }));

test("a sign-in to another account whose volumes cannot be read shows the error, never the old account's volumes",
  onShell(async ({ page, agent, acct }) => {
    await page.waitForSelector("table.table >> text=" + acct.volumes[0].name);
    const other = { signed_in: true, email: "bo@other.example", api: "https://velx.other.example", is_admin: false };
    agent.set({
      "auth.enroll": { email: other.email },
      "auth.status": other,
      "volumes.list": new Failure("the control plane timed out"),
      "account": new Failure("the control plane timed out"),
      "stores.list": new Failure("the control plane timed out"),
    });
    await page.evaluate(() => { VX.st.switching = true; VX.render({}); });
    await page.fill("[data-fk=fr-code]", "velx-AAAA-BBBB");
    const before = agent.callsOf("volumes.status").length;
    await page.click("button.primary >> text=Sign in");
    await page.waitForSelector("text=Signed in as bo@other.example. The velx command works too.");
    await page.waitForSelector(".board p.alert >> text=the control plane timed out");
    await page.evaluate(() => VX.refresh());
    assert.equal(await text(page, ".board-head .lead"), "The volumes could not be read");
    const shown = await text(page, ".main");
    for (const v of acct.volumes) assert.ok(shown.indexOf(v.name) < 0, v.name + " of the old account is shown");
    assert.equal(agent.callsOf("volumes.status").length, before, "the old account's volumes were asked for");
    assert.deepEqual(await page.evaluate(() => [VX.st.volumes, VX.st.statuses, VX.st.stores, VX.st.account]),
      [[], {}, [], {}]);
    assert.equal(await text(page, ".nav-foot .foot-plan"), "Your plan");

    // The list read at last; within this sign-in a failed read keeps it.
    agent.set({ "volumes.list": [{ id: 7, name: "bo-files", presentation_type: "smb" }] });
    await page.evaluate(() => VX.refresh());
    await page.waitForSelector("table.table >> text=bo-files");
    agent.set({ "volumes.list": new Failure("the control plane timed out") });
    await page.evaluate(() => VX.refresh());
    assert.equal(await has(page, "table.table >> text=bo-files"), true);
    assert.equal(await has(page, ".board p.alert"), false);
  }));

test("choosing a section moves no item of the navigation, and every label shows whole on one line",
  onShell(async ({ page }) => {
    await page.waitForSelector(".nav");
    const layout = () => page.$$eval(".nav-item", (items) => items.map((i) => {
      const label = i.querySelector("span");
      return { top: i.getBoundingClientRect().top, height: i.getBoundingClientRect().height,
        whole: label.scrollWidth <= label.clientWidth };
    }));
    const first = await layout();
    const labels = await page.$$eval(".nav-item", (items) => items.map((i) => i.textContent));
    for (const label of labels) {
      await page.click(".nav-item >> text=" + label);
      await until(async () => (await text(page, ".nav-item.on")) === label, label);
      const now = await layout();
      assert.deepEqual(now.map((i) => [i.top, i.height]), first.map((i) => [i.top, i.height]), label + " chosen");
      assert.deepEqual(now.map((i) => i.whole), labels.map(() => true), label + " chosen: a label is cut");
    }
  }));

test("the shell: sections for a non-operator, the foot, and the tray menu's state sent once per change",
  onShell(async ({ page, agent, host }) => {
    await page.waitForSelector(".nav-foot >> text=it@harbor-print.example");
    const labels = await page.$$eval(".nav-item", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ["Volumes", "Driftglass", "Keepline", "Get a copy of my data", "Directory & access",
      "Storage", "Account & engine", "Advanced"]);
    await page.evaluate(() => { VX.st.section = "operator"; VX.render({}); });
    await until(() => page.evaluate(() => VX.st.section === "volumes"), "the section put back");
    const foot = await page.$$eval(".nav-foot > *", (els) => els.map((e) => e.textContent));
    const plan = await page.evaluate(() => VX.planName());
    const space = await page.evaluate(() => VX.gb(VX.usedBytes()) + " / " + VX.gb(VX.capacityBytes()));
    assert.deepEqual(foot, [plan, space, "", "Includes locked history", "Engine running", EMAIL,
      "Vellumix 1.8.2", "Hide explanations"], "no agent version when it is the same");
    await shot(page, "shell", "light");

    const sent = () => host.callsOf("trayState").map((c) => c.args[0]);
    await until(() => sent().length > 0 && sent()[sent().length - 1].signedIn, "the tray state");
    const last = sent()[sent().length - 1];
    assert.deepEqual(last, { connected: true, signedIn: true, engineKnown: true, engine: "Running",
      mounts: account().agent["mount.state"].map((m) => ({ name: m.name, mountpoint: m.mountpoint })) });
    const n = sent().length;
    await page.evaluate(() => { VX.render({}); VX.render({ background: true }); });
    await page.evaluate(() => VX.render({}));
    await settle(page);
    assert.equal(sent().length, n, "identical redraws send nothing");
    host.answers.trayState = new Failure("the host is busy");
    await page.evaluate(() => { VX.st.vm = Object.assign({}, VX.st.vm, { status: "Stopped" }); VX.render({}); });
    await until(() => sent().length === n + 1, "the changed state");
    host.answers.trayState = null;
    await page.evaluate(() => VX.render({}));
    await until(() => sent().length === n + 2, "the state sent again after the failure");

    await page.evaluate(() => { VX.st.agentVersion = "1.9.0"; VX.render({}); });
    await page.waitForSelector(".nav-foot >> text=Vellumix 1.8.2 · agent 1.9.0");
    await page.evaluate(() => { VX.st.update = { available: true, latest: "1.9.0" }; VX.render({}); });
    await page.waitForSelector(".nav-foot button.primary >> text=Update to 1.9.0");
    assert.equal(await has(page, ".nav-foot .dot.ok"), false, "the dot is not green once the engine stopped");
  }));

test("tray choices show their board, and none while a dialog is open", onShell(async ({ page, host }) => {
  await page.waitForSelector(".nav");
  for (const [action, board] of [["engine-setup", "Account & engine"], ["timetravel", "Driftglass"],
    ["newvolume", "Volumes"]]) {
    await host.emit("tray.action", { action: action });
    await until(async () => (await text(page, ".nav-item.on")) === board, board);
  }
  await page.evaluate(() => { VX.confirm("Hold on", "A dialog is open."); });
  await page.waitForSelector(".dialog");
  await host.emit("tray.action", { action: "timetravel" });
  await settle(page);
  assert.equal(await text(page, ".nav-item.on"), "Volumes");
}));

test("the shell and the sign-in in the dark scheme", onShell(async ({ page }) => {
  await page.waitForSelector(".nav-foot");
  await shot(page, "shell", "dark");
  await page.evaluate(() => { VX.st.auth = { signed_in: false }; VX.render({}); });
  await page.waitForSelector("text=Welcome to Vellumix");
  await shot(page, "signin", "dark");
}, { scheme: "dark" }));
