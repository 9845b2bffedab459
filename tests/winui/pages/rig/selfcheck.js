// A suite that must fail, because its page throws: rig.test.js runs it and expects the failure.
"use strict";
const { test, before, after } = require("node:test");
const { launch, withPage } = require("./page");

let browser;
before(async () => { browser = await launch(); });
after(() => browser && browser.close());

test("a page that throws", () => withPage(browser, {}, async ({ page }) => {
  await page.evaluate(() => { setTimeout(() => { throw new Error("boom from the page"); }); });
  await page.waitForTimeout(200);
}));
