// The page's scripts for the unit suites: the named files of src/winui/ui run in one vm context
// whose window is a stub, giving the VX they built; and plain(), which compares values made
// inside the context by their JSON text.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

function loadScripts(names) {
  const win = {};
  win.window = win;
  vm.createContext(win);
  for (const name of names) {
    vm.runInContext(fs.readFileSync(path.join(__dirname, "../../../../src/winui/ui", name), "utf8"), win);
  }
  return win.VX;
}

const plain = (v) => JSON.parse(JSON.stringify(v));

module.exports = { loadScripts, plain };
