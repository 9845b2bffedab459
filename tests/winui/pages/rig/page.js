// Opens the desktop app's page in Debian's chromium, headless, as the program assembles it
// (the vellumix_page tool), under one fixed origin served through page.route, so local storage
// is real and nothing leaves the machine. Each test gets a context of its own (locale en-US, a
// time zone that is not UTC) and fails on any page error, console error or request elsewhere.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");
const { FakeHost } = require("./fake-host");

const ORIGIN = "https://app.vellumix.invalid/";
const TIME_ZONE = "America/New_York";

// The chromium to drive: VELX_CHROMIUM, else the first "chromium" on PATH.
function chromiumPath() {
  if (process.env.VELX_CHROMIUM) return process.env.VELX_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) {
      // not in this folder
    }
  }
  throw new Error("chromium is not on PATH (scripts/setup installs Debian's)");
}

let html = null;
// The assembled page, printed by the tool that VELLUMIX_PAGE names.
function pageHTML() {
  if (html === null) {
    const tool = process.env.VELLUMIX_PAGE;
    if (!tool) throw new Error("VELLUMIX_PAGE must name the vellumix_page tool");
    html = execFileSync(tool, { encoding: "utf8", maxBuffer: 8 << 20 });
  }
  return html;
}

const fixtureJS = fs.readFileSync(path.join(__dirname, "../fixture/fixture.js"), "utf8");
const shellJS = fs.readFileSync(path.join(__dirname, "../../../../src/winui/ui/main.js"), "utf8");

// The page without the shell's script (which draws the window and connects at once), for the
// suites of the parts below it.
function withoutShell(body) {
  const block = "<script>\n" + shellJS + "\n</script>";
  if (body.indexOf(block) < 0) throw new Error("the page holds no shell script to leave out");
  return body.replace(block, () => "<script></script>");
}

// One browser per suite file.
function launch() {
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // The browser's sandbox cannot start as root; every other user keeps it.
    chromiumSandbox: !root,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// Runs fn({page, host, errors}) on a fresh page and then checks that the page reported no error.
// Options: shell (the page with its shell, which draws and connects at once; without it the
// page's other scripts only define their functions), fixture (add the fixture script that draws every control), clock (install
// Playwright's clock before the page loads and stop it once loaded), colorScheme ("light" or "dark"), answers (for the
// fake host, see FakeHost), agent (a FakeAgent that answers the host's rpc; a method it was not
// scripted for fails the test).
async function withPage(browser, options, fn) {
  const context = await browser.newContext({
    locale: "en-US",
    timezoneId: TIME_ZONE,
    colorScheme: options.colorScheme || "light",
    viewport: { width: 1180, height: 760 },
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push("console error: " + m.text());
  });
  let body = options.shell ? pageHTML() : withoutShell(pageHTML());
  if (options.fixture) body = body.replace(/<\/body>(?![\s\S]*<\/body>)/, "<script>\n" + fixtureJS + "\n</script>\n</body>");
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url === ORIGIN) return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: body });
    errors.push("request to " + url);
    return route.abort();
  });
  const answers = Object.assign({}, options.answers);
  if (options.agent) answers.rpc = (args) => options.agent.rpc(args);
  const host = new FakeHost(page, answers);
  if (options.agent) options.agent.host = host;
  await host.install();
  if (options.clock) await page.clock.install();
  try {
    await page.goto(ORIGIN);
    // The clock stands still from here on; tests move it with page.clock.runFor.
    if (options.clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await fn({ page: page, host: host, errors: errors });
    await host.idle();
    assert.deepEqual(errors, [], "the page reported errors");
    if (options.agent) assert.deepEqual(options.agent.unscripted, [], "the page called methods not scripted");
  } finally {
    await context.close();
  }
}

module.exports = { ORIGIN, TIME_ZONE, launch, withPage, pageHTML };
