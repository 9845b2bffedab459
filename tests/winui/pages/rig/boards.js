// What the board suites share: the page with its shell on the shared account's fake agent (with
// the test's own answers over the fixture's), a board that shows one volume's settings column,
// and waits that need no page timer, so they work while the page's clock stands still.
"use strict";
const assert = require("node:assert/strict");
const nodeTest = require("node:test");
const { launch, withPage } = require("./page");
const { FakeAgent } = require("./fake-agent");
const { account } = require("../fixtures/account");
const { shot } = require("./shots");

// Runs fn({page, host, agent, acct, errors}) on the signed-in shell once its first refresh has
// drawn. Options: agent (answers over the fixture's), answers (the host's, over keyInfo, connect,
// info and trayState), clock, scheme ("light" or "dark"), column (a volume id: the Volumes
// section shows that volume's settings column, and its iSCSI card for an iSCSI volume).
function onAccount(browser, fn, o) {
  o = o || {};
  const acct = account();
  const agent = new FakeAgent(acct.agent);
  if (o.agent) agent.set(o.agent);
  const answers = Object.assign({ keyInfo: acct.keyInfo, connect: null, info: { os: "linux", key_dir: ".velx" },
    trayState: null, copy: null }, o.answers);
  return () => withPage(browser, { shell: true, agent: agent, answers: answers, clock: o.clock, colorScheme: o.scheme },
    async (ctx) => {
      if (o.column != null) await showColumn(ctx.page, o.column);
      await until(() => agent.callsOf("appliance.list").length > 0, "the first refresh");
      await settle(ctx.page);
      await fn(Object.assign({ agent: agent, acct: acct }, ctx));
    });
}

// A suite file's browser and its two helpers: test (a scenario that hangs fails within 60 s
// instead of stalling the suite) and on (a scenario on the account, with defaults for onAccount's
// options; the page's clock stands still unless a suite says otherwise).
function boardSuite(defaults) {
  let browser = null;
  nodeTest.before(async () => { browser = await launch(); });
  nodeTest.after(() => browser && browser.close());
  return {
    test: (name, fn) => nodeTest(name, { timeout: 60000 }, fn),
    on: (fn, o) => () => onAccount(browser, fn, Object.assign({ clock: true }, defaults, o))(),
  };
}

// Stands in for the Volumes board: the settings column of one volume, counting its draws.
function showColumn(page, id) {
  return page.evaluate((want) => {
    window.draws = 0;
    VX.boards.volumes = {
      render: function () {
        window.draws += 1;
        var v = VX.volumeByID(want);
        if (!v) return VX.h("div.board", "no volume");
        return VX.h("div.board", VX.card(VX.h("h2", VX.str(v.name)), VX.volumeSettings(v)),
          v.presentation_type === "iscsi" ? VX.iscsiCard(v) : null);
      },
    };
    VX.render({});
  }, id);
}

// Waits (real time, at most about 6 s) until check() holds.
async function until(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail("timed out waiting for " + what);
}

// Lets the agent's answers and the redraws they ask for land.
async function settle(page) {
  await new Promise((r) => setTimeout(r, 150));
  await page.evaluate(() => Promise.resolve());
}

// Moves the page's stopped clock on by ms, then draws once more, as the next refresh would.
async function later(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
  await page.evaluate(() => VX.render({ background: true }));
  await settle(page);
}

// Photographs the page as it stands in the light and the dark scheme (in a window height tall,
// when given, so the whole board shows).
async function shots(page, view, height) {
  if (height) await page.setViewportSize({ width: 1180, height: height });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await settle(page);
    await shot(page, view, scheme);
  }
}

// Toasts stay while the page's clock stands still; this takes them away before a click or a photo.
const dismissToasts = (page) => page.evaluate(() => document.getElementById("toasts").replaceChildren());

// The photographs of a board from the main area's top, without toasts.
async function snap(page, view, height) {
  await dismissToasts(page);
  await page.evaluate(() => { document.querySelector(".main").scrollTop = 0; });
  await shots(page, view, height);
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const bodyText = (page) => page.evaluate(() => document.body.innerText);

module.exports = { boardSuite, onAccount, until, settle, later, shots, snap, dismissToasts, texts, bodyText };
