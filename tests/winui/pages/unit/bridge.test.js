// The page's bridge script in a stub window: the argument lists it sends, how answers and events
// come back, and what a page sees when the host function is missing or fails.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "../../../../src/winui/ui/bridge.js"), "utf8");
const notConnected = "The window is not connected to the Vellumix program yet. Try again.";

// A stub window with the bridge loaded. Calls of the host function are recorded in `sent` with
// their arguments decoded; `invoke` replaces the host function (null: there is none).
function load(invoke) {
  const sent = [];
  const win = {};
  win.window = win;
  if (invoke !== null) {
    win.__velxInvoke = invoke || function (id, name, argsJSON) {
      sent.push({ id: id, name: name, args: JSON.parse(argsJSON) });
    };
  }
  vm.createContext(win);
  vm.runInContext(source, win);
  return { win: win, sent: sent };
}

// How a promise stands once the pending callbacks have run: "waiting", {ok: value} or
// {err: reason}.
async function state(p) {
  let s = "waiting";
  p.then((v) => { s = { ok: v }; }, (e) => { s = { err: e }; });
  await new Promise((resolve) => setImmediate(resolve));
  return s;
}

test("each wrapper sends its name and its argument list, with ids from 1", () => {
  const { win, sent } = load();
  const v = win.velx;
  const cases = [
    [() => v.rpc("volumes.list"), "rpc", ["volumes.list", {}, 60]],
    [() => v.rpc("m", { id: 3 }, 15), "rpc", ["m", { id: 3 }, 15]],
    [() => v.rpc("m", null, 0), "rpc", ["m", {}, 60]],
    [() => v.rpc("m", false, "x"), "rpc", ["m", {}, 60]],
    [() => v.rpc("m", {}, 0.5), "rpc", ["m", {}, 0.5]],
    [() => v.rpc("m", {}, -5), "rpc", ["m", {}, -5]],
    [() => v.connect(), "connect", []],
    [() => v.openPath("/srv/a"), "openPath", ["/srv/a"]],
    [() => v.revealPath("/srv/a"), "revealPath", ["/srv/a"]],
    [() => v.openURL("https://x.example"), "openURL", ["https://x.example"]],
    [() => v.copy("text"), "copy", ["text"]],
    [() => v.version(), "version", []],
    [() => v.info(), "info", []],
    [() => v.keyInfo(5), "keyInfo", ["5"]],
    [() => v.copyKey("ada"), "copyKey", ["ada"]],
    [() => v.lanAddress(), "lanAddress", []],
    [() => v.pickFolder(), "pickFolder", []],
    [() => v.trayState(), "trayState", [{}]],
    [() => v.trayState(null), "trayState", [{}]],
    [() => v.trayState({ connected: true }), "trayState", [{ connected: true }]],
    [() => v.runInstaller("/tmp/setup"), "runInstaller", ["/tmp/setup"]],
    [() => v.quit(), "quit", []],
  ];
  cases.forEach(([call, name, args], i) => {
    call();
    assert.deepEqual(sent[i], { id: i + 1, name: name, args: args }, name + " #" + (i + 1));
  });
});

test("a settle answers its own call once; others and unknown ids do nothing", async () => {
  const { win } = load();
  const first = win.velx.version();
  const second = win.velx.info();
  const third = win.velx.connect();
  win.__velxSettle(2, true, { product: "Vellumix" });
  win.__velxSettle(2, false, "too late");
  win.__velxSettle(99, true, null);
  win.__velxSettle(3, false, { code: -32001, message: "no" });
  assert.deepEqual(await second, { product: "Vellumix" });
  assert.deepEqual(await state(third), { err: { code: -32001, message: "no" } });
  assert.equal(await state(first), "waiting");
  win.__velxSettle(1, true, "1.2.3");
  assert.equal(await first, "1.2.3");
});

test("a failing event handler does not stop the next event", () => {
  const { win } = load();
  win.__velxEmit("before.handler", null); // no handler yet: nothing happens
  const seen = [];
  win.velxEvent = (name, payload) => {
    seen.push([name, payload]);
    if (name === "agent.down") throw new Error("handler failed");
  };
  win.__velxEmit("agent.down", { message: "the agent connection closed" });
  win.__velxEmit("agent.starting", null);
  assert.deepEqual(seen, [
    ["agent.down", { message: "the agent connection closed" }],
    ["agent.starting", null],
  ]);
});

test("without a working host function a call is rejected at once", async () => {
  const cases = [
    [null, notConnected],
    [() => { throw new Error("channel closed"); }, "channel closed"],
    [() => { throw "plain text"; }, "plain text"],
  ];
  for (const [invoke, want] of cases) {
    const { win } = load(invoke);
    const p = win.velx.rpc("volumes.list");
    assert.deepEqual(await state(p), { err: want });
    win.__velxSettle(1, true, "late"); // the failed call is no longer waiting
    assert.deepEqual(await state(p), { err: want });
  }
});

test("a page that already has window.velx keeps it", () => {
  const win = { velx: { mine: true } };
  win.window = win;
  vm.createContext(win);
  vm.runInContext(source, win);
  assert.deepEqual(win.velx, { mine: true });
  assert.equal(win.__velxSettle, undefined);
});
