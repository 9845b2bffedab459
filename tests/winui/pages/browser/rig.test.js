// The rig's own check: a page error fails the suite it happens in.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

test("a page error fails its suite", () => {
  // A run of its own, not a part of this one (node:test marks its children in NODE_TEST_CONTEXT).
  const env = Object.assign({}, process.env);
  delete env.NODE_TEST_CONTEXT;
  const r = spawnSync(process.execPath, ["--test", path.join(__dirname, "../rig/selfcheck.js")],
    { encoding: "utf8", env: env, timeout: 120000 });
  assert.notEqual(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /page error: boom from the page/);
});
