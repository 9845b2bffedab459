// The page scripts' statements of what they take from the shared VX and what they add to it:
// each script's two comments name exactly what its text uses and sets, and every name a script
// takes is one that a script of the page adds, so a reader can trust the lists.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { namesOf, statedNames } = require("../rig/vxnames");

const UI = path.join(__dirname, "../../../../src/winui/ui");
const index = fs.readFileSync(path.join(UI, "index.html"), "utf8");
// The scripts that share VX, in the page's load order; build.js is the build's own.
const scripts = [...index.matchAll(/<script src="([^"]+)"><\/script>/g)]
  .map((m) => m[1])
  .filter((name) => name !== "build.js")
  .map((name) => ({ name, text: fs.readFileSync(path.join(UI, name), "utf8") }))
  .filter((s) => /\bVX\b/.test(s.text));

test("each script states what it takes from VX and what it adds, as its text does", () => {
  assert.ok(scripts.length >= 13, scripts.map((s) => s.name).join(" "));
  for (const s of scripts) {
    const found = namesOf(s.text);
    assert.deepEqual(statedNames(s.text, "Takes from VX"), found.takes, s.name + ": Takes from VX");
    assert.deepEqual(statedNames(s.text, "Adds to VX"), found.adds, s.name + ": Adds to VX");
  }
});

test("every name a script takes from VX is added by a script of the page", () => {
  const added = new Set(["build"]);
  for (const s of scripts) for (const name of namesOf(s.text).adds) added.add(name);
  for (const s of scripts) {
    const missing = namesOf(s.text).takes.filter((name) => !added.has(name));
    assert.deepEqual(missing, [], s.name);
  }
});
