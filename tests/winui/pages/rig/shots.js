// Screenshots for a person to look at, never compared: PNG files named <view>-<scheme>.png in
// the screenshots folder of the test build (VELX_SCREENSHOT_DIR).
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function shotDir() {
  const dir = process.env.VELX_SCREENSHOT_DIR || path.join(os.tmpdir(), "velx-screenshots");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function shot(page, view, scheme) {
  return page.screenshot({ path: path.join(shotDir(), view + "-" + scheme + ".png"), fullPage: true });
}

module.exports = { shot, shotDir };
