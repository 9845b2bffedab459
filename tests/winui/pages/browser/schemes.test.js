// The six colour schemes on the fixture page: the computed background, text and accent of each,
// the always-dark card, and one screenshot per scheme for a person to look at.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, withPage } = require("../rig/page");
const { shot } = require("../rig/shots");

let browser;
before(async () => { browser = await launch(); });
after(() => browser && browser.close());

const LIGHT = { bg: "rgb(253, 246, 227)", text: "rgb(88, 110, 117)", accent: "rgb(42, 161, 152)" };
const DARK = { bg: "rgb(0, 43, 54)", text: "rgb(147, 161, 161)", accent: "rgb(42, 161, 152)" };
const DARK_CARD = "rgb(1, 50, 61)";

const cases = [
  // [scheme class, system preference, want, the dark card's background, screenshot name]
  ["", "light", LIGHT, DARK_CARD, "auto"],
  ["", "dark", DARK, DARK_CARD, null],
  ["light", "dark", LIGHT, DARK_CARD, "light"],
  ["dark", "light", DARK, DARK_CARD, "dark"],
  ["black", "light", { bg: "rgb(0, 0, 0)", text: "rgb(200, 200, 204)", accent: "rgb(42, 161, 152)" },
    "rgb(10, 10, 12)", "black"],
  ["amber", "dark", { bg: "rgb(27, 18, 0)", text: "rgb(224, 160, 0)", accent: "rgb(255, 176, 0)" },
    "rgb(33, 22, 0)", "amber"],
  ["lucid", "dark", { bg: "rgb(255, 255, 255)", text: "rgb(61, 75, 92)", accent: "rgb(30, 111, 217)" },
    "rgb(19, 36, 64)", "lucid"],
];

for (const [scheme, system, want, darkCard, name] of cases) {
  test("scheme " + (scheme || "auto") + " under a " + system + " system", () =>
    withPage(browser, { fixture: true, colorScheme: system }, async ({ page }) => {
      const seen = await page.evaluate((cls) => {
        document.documentElement.className = cls;
        const color = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return {
          bg: color("body", "backgroundColor"),
          text: color("body", "color"),
          accent: color(".btn.primary", "backgroundColor"),
          darkCard: color(".card.dark", "backgroundColor"),
        };
      }, scheme);
      assert.deepEqual(seen, Object.assign({ darkCard: darkCard }, want));
      if (name) await shot(page, "fixture", name);
    }));
}
