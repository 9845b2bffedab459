// The page framework on the fixture page in chromium: toasts, dialogs and their keys, focus,
// text that holds markup, the fields' input events and the controls that keep their state.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, withPage } = require("../rig/page");

let browser;
before(async () => { browser = await launch(); });
after(() => browser && browser.close());

function onFixture(fn, options) {
  return () => withPage(browser, Object.assign({ fixture: true, answers: { copy: null } }, options), fn);
}

function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent));
}

// The headings of the open dialogs, oldest first.
function dialogs(page) {
  return texts(page, "#modal-root .dialog .dlg-heading");
}

// Whether the focused element lies inside the newest dialog.
function focusInNewest(page) {
  return page.evaluate(() => {
    const all = document.querySelectorAll("#modal-root .dialog");
    return all.length > 0 && all[all.length - 1].contains(document.activeElement);
  });
}

test("toasts: at most four stand, they go after 8 s or 14 s, and a click dismisses", onFixture(async ({ page }) => {
  await page.evaluate(() => { for (let i = 1; i <= 5; i++) VX.toast("toast " + i); });
  assert.deepEqual(await texts(page, "#toasts .toast"), ["toast 2", "toast 3", "toast 4", "toast 5"]);

  await page.evaluate(() => {
    document.getElementById("toasts").replaceChildren();
    VX.toast("saved");
    VX.toastError({ code: -32001, message: "not signed in" });
    VX.toast("");
  });
  assert.deepEqual(await texts(page, "#toasts .toast"), ["saved", "not signed in"]);
  assert.equal(await page.getAttribute("#toasts .toast.error", "role"), "alert");
  assert.equal(await page.getAttribute("#toasts .toast", "title"), "Click to dismiss");
  await page.clock.runFor(7999);
  assert.equal((await texts(page, "#toasts .toast")).length, 2);
  await page.clock.runFor(2);
  assert.deepEqual(await texts(page, "#toasts .toast"), ["not signed in"]);
  await page.clock.runFor(5998);
  assert.deepEqual(await texts(page, "#toasts .toast"), ["not signed in"]);
  await page.clock.runFor(2);
  assert.deepEqual(await texts(page, "#toasts .toast"), []);

  await page.evaluate(() => VX.toast("click me"));
  await page.click("#toasts .toast");
  assert.deepEqual(await texts(page, "#toasts .toast"), []);
}, { clock: true }));

test("Escape closes the newest dialog first, and focus goes back to where it was", onFixture(async ({ page }) => {
  await page.focus('[data-fk="b-plain"]');
  await page.evaluate(() => {
    window.first = VX.confirm("First", "one");
    window.second = VX.confirm("Second", "two", { verb: "Go" });
  });
  assert.deepEqual(await dialogs(page), ["First", "Second"]);
  assert.ok(await focusInNewest(page));
  await page.keyboard.press("Escape");
  assert.deepEqual(await dialogs(page), ["First"]);
  assert.equal(await page.evaluate(() => window.second), false);
  assert.ok(await focusInNewest(page));
  await page.keyboard.press("Escape");
  assert.deepEqual(await dialogs(page), []);
  assert.equal(await page.evaluate(() => window.first), false);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.fk), "b-plain");
  assert.equal(await page.evaluate(() => VX.modalOpen()), false);
}));

test("showSecret ignores Escape, and its Copy goes through the bridge", onFixture(async ({ page, host }) => {
  await page.evaluate(() => { window.secret = VX.showSecret("recovery key", "RK-1234-5678"); });
  await page.keyboard.press("Escape");
  assert.deepEqual(await dialogs(page), ["Your recovery key"]);
  assert.match(await page.textContent(".dlg-body"),
    /^Shown once\. Without it the data cannot be read, by anyone\. Store it in your password manager now\.$/);
  await page.click('[data-fk="secret-copy"]');
  await page.waitForSelector('[data-fk="secret-copy"]:text("Copied")');
  assert.deepEqual(host.callsOf("copy").map((c) => c.args), [["RK-1234-5678"]]);
  await page.click("text=I have saved it");
  assert.equal(await page.evaluate(() => window.secret), true);
}));

test("Tab and Shift+Tab wrap inside the newest dialog and never leave it", onFixture(async ({ page }) => {
  await page.evaluate(() => {
    window.d = VX.dialog({
      heading: "Name it",
      fields: [{ key: "a", label: "First" }, { key: "b", placeholder: "Second" }],
      buttons: [{ label: "Save", value: "save", primary: true }],
    });
  });
  const active = () => page.evaluate(() => {
    const a = document.activeElement;
    return a.dataset.fk || a.textContent;
  });
  assert.equal(await active(), "dlg-a");
  const forward = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    forward.push(await active());
    assert.ok(await focusInNewest(page));
  }
  assert.deepEqual(forward, ["dlg-b", "dlg-cancel", "Save", "dlg-a"]);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await active(), "Save");
  // A focus that got outside is pulled back to the dialog's first element.
  await page.evaluate(() => document.querySelector('[data-fk="b-plain"]').focus());
  await page.keyboard.press("Tab");
  assert.equal(await active(), "dlg-a");
}));

test("prompt, typedConfirm and dialog settle as their callers expect", onFixture(async ({ page }) => {
  await page.evaluate(() => { window.p = VX.prompt("Rename", "The new name", { verb: "Rename" }); });
  await page.keyboard.type("   ");
  await page.click("text=Rename >> nth=-1");
  assert.equal(await page.evaluate(() => window.p), null);

  await page.evaluate(() => { window.t = VX.typedConfirm("Delete projects", "Gone for good.", "projects", "Delete"); });
  assert.equal(await page.$eval(".dlg-body", (e) => e.innerText), "Gone for good.\n\nType projects to continue.");
  await page.keyboard.type("Projects");
  await page.click(".dialog button.danger");
  assert.equal(await page.evaluate(() => window.t), false);

  await page.evaluate(() => {
    window.d = VX.dialog({
      heading: "Keep",
      fields: [{ key: "days", initial: 30, type: "number" }],
      buttons: [{ label: "Other", value: "other" }, { label: "Save", value: "save", primary: true }],
    });
  });
  await page.keyboard.type("45");
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.evaluate(() => window.d), { value: "save", fields: { days: "45" } });
}));

test("text that holds markup is drawn as its characters", onFixture(async ({ page }) => {
  const drawn = await page.evaluate(() => {
    const markup = "<b>x</b>";
    document.getElementById("app").appendChild(VX.h("div.probe", markup));
    VX.toast(markup);
    VX.dialog({ heading: markup, body: markup });
    return {
      div: document.querySelector(".probe").textContent,
      toast: document.querySelector("#toasts .toast").textContent,
      heading: document.querySelector(".dlg-heading").textContent,
      body: document.querySelector(".dlg-body").textContent,
      bold: document.querySelectorAll("#app b, #toasts b, #modal-root b").length,
    };
  });
  assert.deepEqual(drawn, { div: "<b>x</b>", toast: "<b>x</b>", heading: "<b>x</b>", body: "<b>x</b>", bold: 0 });
}));

test("a field reports composing while an input method composes, and once more at its end", onFixture(async ({ page }) => {
  await page.focus('[data-fk="f-text"]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.imeSetComposition", { text: "ni", selectionStart: 2, selectionEnd: 2 });
  await cdp.send("Input.imeSetComposition", { text: "nih", selectionStart: 3, selectionEnd: 3 });
  await cdp.send("Input.insertText", { text: "日本" });
  const inputs = (await page.evaluate(() => window.fixture.log)).filter((e) => e[0] === "input");
  assert.ok(inputs.length >= 3, JSON.stringify(inputs));
  assert.deepEqual(inputs.slice(0, 2), [["input", "ni", true], ["input", "nih", true]]);
  assert.deepEqual(inputs[inputs.length - 1], ["input", "日本", false]);
  assert.equal(inputs.filter((e) => e[2] === false).length, 1, JSON.stringify(inputs));
}));

test("a details section stays open across a redraw, and the stepper rounds and clamps", onFixture(async ({ page }) => {
  // The section remembers its state on the toggle event, which comes a task after the click:
  // click and wait for that event before redrawing.
  await page.evaluate(() => new Promise((resolve) => {
    const d = document.querySelector("details");
    d.addEventListener("toggle", () => resolve(), { once: true });
    d.querySelector("summary").click();
  }));
  await page.evaluate(() => window.fixture.render());
  assert.equal(await page.$eval("details", (d) => d.open), true);

  const step = '[data-fk="f-step"]';
  const commits = [];
  for (const [typed, want] of [["7.6", 8], ["99", 30], ["-4", 1], ["", 1]]) {
    await page.fill(step, typed);
    await page.$eval(step, (e) => e.dispatchEvent(new Event("change")));
    commits.push([typed, await page.inputValue(step)]);
    assert.deepEqual((await page.evaluate(() => window.fixture.log)).pop(), ["stepper", want], typed);
  }
  assert.deepEqual(commits, [["7.6", "8"], ["99", "30"], ["-4", "1"], ["", "1"]]);
}));
