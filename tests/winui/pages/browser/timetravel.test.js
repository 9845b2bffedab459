// The Driftglass board on the shared account: the timeline's edges, its drag and arrow keys, the
// date field, opening a second and a copy of it, the listing windows and late answers, deleting a
// snapshot with what was made from it, and the views card.
"use strict";
const assert = require("node:assert/strict");
const { after: answerLater, Failure } = require("../rig/fake-agent");
const { boardSuite, until, settle, later, texts, shots } = require("../rig/boards");

const { test, on } = boardSuite();

const DAY = 86400000;

async function enter(page) {
  await page.evaluate(() => VX.go("timetravel"));
  await page.waitForSelector('[data-fk="tt-track"]');
  await settle(page);
}

// Puts the chosen moment at now + offset ms (the page's clock stands still) and draws.
const setMoment = (page, offset) => page.evaluate((d) => { VX.tt.at = Date.now() + d; VX.render({}); }, offset);
const at = (page) => page.evaluate(() => VX.tt.at);
const markerX = (page) => page.locator(".tl-marker").getAttribute("x1");

async function openThisSecond(page, agent) {
  const n = agent.callsOf("views.open").length;
  await page.click("text=Open this second read-only");
  await until(() => agent.callsOf("views.open").length === n + 1, "views.open");
  return agent.callsOf("views.open")[n].params;
}

test("the timeline's edges: the future and the last second at the right, 90 days back at the left, each opened exactly",
  on(async ({ page, agent }) => {
    agent.set({ "views.open": { mounted: true, mountpoint: "V:" } });
    await enter(page);
    const now = await page.evaluate(() => Date.now());
    for (const [offset, x] of [[60000, "1000.0"], [-400, "1000.0"], [-91 * DAY, "0.0"], [-400 * DAY, "0.0"]]) {
      await setMoment(page, offset);
      await settle(page);
      assert.equal(await markerX(page), x, String(offset));
      const sent = await openThisSecond(page, agent);
      assert.equal(sent.timestamp, new Date(Math.floor((now + offset) / 1000) * 1000).toISOString().replace(".000Z", "Z"));
      assert.equal(sent.volume_id, 101);
      assert.equal(sent.name, undefined);
      await settle(page);
    }
    assert.ok((await texts(page, ".toast")).includes("The view is mounted at V: (read-only)."));
    assert.equal(await page.locator(".tl-track").getAttribute("aria-label"), "The moment to view");
  }));

test("a drag maps back to the moment the scale gives; arrows step between points and stop at the ends",
  on(async ({ page }) => {
    await enter(page);
    const box = await page.locator(".tl-track").boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.65, y);
    const during = await page.evaluate(() => [VX.tt.at, document.querySelector(".tt-moment").textContent]);
    await page.mouse.up();
    await settle(page);
    const want = await page.evaluate((b) => {
      const track = document.querySelector(".tl-track").getBoundingClientRect();
      return VX.timelineMoment((b.x - track.left) / track.width, Date.now());
    }, { x: box.x + box.width * 0.65 });
    assert.ok(Math.abs(during[0] - want) < 1, "the moment follows the pointer");
    assert.equal(during[1], await page.evaluate((t) => VX.longDate(new Date(t)), want), "the large date follows");
    assert.ok(Math.abs((await at(page)) - want) < 1);

    // ledger's points (Dec 26): 09:00, 15:00, 20:00 and 22:30 UTC.
    const stamp = (iso) => Date.parse(iso);
    await page.evaluate((t) => { VX.tt.at = t; VX.render({}); }, stamp("2026-12-26T08:00:00Z"));
    await settle(page);
    await page.locator(".tl-track").focus();
    const keys = [["ArrowLeft", "2026-12-26T08:00:00Z"], ["ArrowRight", "2026-12-26T09:00:00Z"],
      ["ArrowRight", "2026-12-26T15:00:00Z"], ["ArrowLeft", "2026-12-26T09:00:00Z"]];
    for (const [key, want2] of keys) {
      await page.keyboard.press(key);
      await settle(page);
      assert.equal(await at(page), stamp(want2), key);
    }
    await page.evaluate((t) => { VX.tt.at = t; VX.render({}); }, stamp("2026-12-26T23:00:00Z"));
    await settle(page);
    await page.locator(".tl-track").focus();
    await page.keyboard.press("ArrowRight");
    await settle(page);
    assert.equal(await at(page), stamp("2026-12-26T23:00:00Z"), "nothing after the newest");
    await page.keyboard.press("ArrowLeft");
    await settle(page);
    assert.equal(await at(page), stamp("2026-12-26T22:30:00Z"));
  }));

test("the date field: a text that is not a date changes nothing; a moment goes out to the second in UTC; a copy's name",
  on(async ({ page, agent }) => {
    agent.set({ "views.open": { mounted: false, note: "The view opens in the background." }, "restore.start": {} });
    await enter(page);
    const before = await at(page);
    await page.locator('[data-fk="tt-when"]').evaluate((el) => {
      el.value = "not a date";
      el.dispatchEvent(new Event("change"));
    });
    assert.equal(await at(page), before);
    await page.fill('[data-fk="tt-when"]', "2026-12-20T10:15:30");
    await settle(page);
    assert.equal((await openThisSecond(page, agent)).timestamp, "2026-12-20T15:15:30Z");
    await settle(page);
    assert.ok((await texts(page, ".toast")).includes("The view opens in the background."));

    await page.evaluate(() => { VX.tt.at = Date.UTC(2026, 11, 24, 17, 30, 45, 700); VX.render({}); });
    await settle(page);
    await page.click("text=New volume from this second");
    await page.waitForSelector(".dialog input");
    assert.equal(await page.locator(".dialog input").inputValue(), "ledger-202612241730");
    await page.locator(".dialog button", { hasText: "Prepare" }).click();
    await until(() => agent.callsOf("restore.start").length === 1, "the copy");
    assert.deepEqual(agent.callsOf("restore.start").map((c) => [c.params, c.limit]),
      [[{ volume_id: 101, timestamp: "2026-12-24T17:30:45Z", recovery_name: "ledger-202612241730" }, 600]]);
  }));

test("windows: 7d empties the list at once and asks again every 10 s while listing; a late 24h answer fills only the cache",
  on(async ({ page, agent }) => {
    let listing = 2;
    agent.set({ "restore_points.list": (p) => {
      if (p.since === "7d") return listing-- > 0 ? { listing: true, note: listing === 1 ? "" : "Still listing 7 days." } :
        { recovery_points: [{ timestamp: "2026-12-22T10:00:00Z", kind: "policy" }] };
      if (p.volume_id === 101) return answerLater(500, { recovery_points: [{ timestamp: "2026-12-25T01:02:03Z", kind: "policy" }] });
      return { recovery_points: [] };
    } });
    await enter(page);
    await until(() => page.evaluate(() => VX.tt.points.length === 1), "ledger's late points");
    await page.selectOption('[data-fk="tt-window"]', "7d");
    assert.equal(await page.evaluate(() => VX.tt.points.length), 0, "emptied at once");
    await settle(page);
    const sevenDays = () => agent.callsOf("restore_points.list").filter((c) => c.params.since === "7d").length;
    assert.equal(sevenDays(), 1);
    assert.match(await page.locator(".board.tt").textContent(), /Restore points · last 7 daysListing the restore points\./);
    await later(page, 10000);
    assert.equal(sevenDays(), 2);
    assert.match(await page.locator(".board.tt").textContent(), /Still listing 7 days\./);
    await later(page, 10000);
    assert.equal(sevenDays(), 3);
    assert.equal(await page.evaluate(() => VX.tt.points.length), 1);
    await later(page, 10000);
    assert.equal(sevenDays(), 3, "no more asks once the list came");

    // Back to 24h: ledger's answer comes late, after the board moved to scans.
    await page.selectOption('[data-fk="tt-window"]', "24h");
    await page.evaluate(() => { delete VX.st.pointsCache[101]; });
    await page.selectOption('[data-fk="tt-volume"]', "102");
    await settle(page);
    await new Promise((r) => setTimeout(r, 700));
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [VX.tt.loadedFor, VX.tt.points.length,
      VX.st.pointsCache[101].map((p) => p.timestamp), VX.st.selectedVolume]), [102, 0, ["2026-12-25T01:02:03Z"], 102]);
  }));

test("deleting a marked snapshot names the open view and the copy made from it; the point leaves at once",
  on(async ({ page, agent }) => {
    const second = "2026-12-26T15:00:00Z";
    agent.set({
      "volumes.views": { views: [{ name: "view-1", point_in_time: second, open: true },
        { name: "view-0", point_in_time: "2026-12-20T10:00:00Z", open: false }] },
      "recoveries.list_for_volume": { recoveries: [{ id: 8, name: "ledger-before", rewind_to: second, state: "copying",
        hydration_pct: 40 }, { id: 9, name: "ledger-ready", rewind_to: "2026-12-20T10:00:00Z", state: "ready", hydration_pct: 100 }] },
      "volumes.snapshots.delete": { held_until: "2027-01-09T12:00:00Z" },
    });
    await enter(page);
    const pinned = page.locator("section.card", { hasText: "Pinned snapshots" });
    assert.match(await pinned.textContent(), /^Pinned snapshots \(2\)/);
    await pinned.locator("button", { hasText: "Delete" }).click();
    await page.waitForSelector(".dialog");
    assert.equal(await page.locator(".dialog .dlg-heading").textContent(),
      "Delete snapshot before the upgrade of ledger from Sat, Dec 26 · 10:00:00?");
    assert.equal(await page.locator(".dialog .dlg-body").textContent(), "It cannot be opened or restored from afterwards. " +
      "Its data goes when its lock ends. ledger-before, view-1, made from it, keeps what it needs.");
    agent.set({ "restore_points.list": answerLater(2000, { recovery_points: [] }) });
    await page.locator(".dialog button", { hasText: "Delete" }).click();
    await until(() => agent.callsOf("volumes.snapshots.delete").length === 1, "the delete");
    await settle(page);
    assert.deepEqual(agent.callsOf("volumes.snapshots.delete")[0].params, { volume_id: 101, timestamp: second });
    assert.deepEqual(await page.evaluate((s) => [VX.tt.points.some((p) => p.timestamp === s && p.kind === "user"),
      VX.st.pointsCache[101] === undefined], second), [false, true]);
    assert.ok((await texts(page, ".toast")).includes("Deleted. Its data is held until Jan 9, 2027."));

    // The views card: one closed view has no Forget all; a copy with a percentage cannot become a volume yet.
    const views = page.locator("section.card", { hasText: "Open views" });
    assert.equal(await views.locator("button", { hasText: "Forget all" }).count(), 0);
    assert.equal(await views.locator("button", { hasText: "Make it a volume" }).count(), 0);
    assert.match(await views.textContent(), /from Sun, Dec 20 · 05:00:00 · ready · 100% copied/);
  }));

test("the views card: Mount sends the view's name, refreshes and loads; Forget all with two closed views", on(async ({ page, agent }) => {
  agent.set({ "volumes.views": [{ name: "view-1", point_in_time: "2026-12-26T15:00:00Z", open: true },
    { name: "view-0", point_in_time: "2026-12-20T10:00:00Z", open: false },
    { name: "view-2", point_in_time: "2026-12-21T10:00:00Z", open: false }],
  "mount.attach": {}, "views.prune": {} });
  await enter(page);
  const views = page.locator("section.card", { hasText: "Open views" });
  const loads = agent.callsOf("volumes.views").length;
  const refreshes = agent.callsOf("auth.status").length;
  await views.locator("button", { hasText: "Mount" }).click();
  await until(() => agent.callsOf("volumes.views").length > loads, "the load after the mount");
  assert.deepEqual(agent.callsOf("mount.attach").map((c) => [c.params, c.limit]), [[{ volume_id: 101, view: "view-1" }, 300]]);
  assert.ok(agent.callsOf("auth.status").length > refreshes, "the page state was refreshed first");
  await views.locator("button", { hasText: "Forget all 2" }).click();
  await page.waitForSelector("text=Forget all 2 closed views?");
  await page.locator(".dialog button", { hasText: "Forget all" }).click();
  await until(() => agent.callsOf("views.prune").length === 1, "the prune");
  assert.deepEqual(agent.callsOf("views.prune")[0].params, { volume_id: 101 });
}));

test("another volume's views, copies and deleted snapshots are gone at the switch, even when its own reads fail",
  on(async ({ page, agent }) => {
    const only101 = (answer) => (p) => p.volume_id === 101 ? answer : new Failure("the control plane did not answer");
    agent.set({
      "volumes.views": only101({ views: [{ name: "view-1", point_in_time: "2026-12-26T15:00:00Z", open: true }] }),
      "recoveries.list_for_volume": only101({ recoveries: [{ id: 8, name: "ledger-before", state: "copying",
        rewind_to: "2026-12-26T15:00:00Z", hydration_pct: 40 }] }),
      "volumes.snapshots.list": only101({ deleted: [{ timestamp: "2026-12-22T10:00:00Z", label: "old",
        held_until: "2027-01-05T00:00:00Z" }] }),
    });
    await enter(page);
    const board = () => page.locator(".board.tt").textContent();
    for (const shown of ["view-1", "ledger-before", "old · deleted, held until"]) assert.ok((await board()).includes(shown), shown);
    await page.selectOption('[data-fk="tt-volume"]', "102");
    await settle(page);
    for (const gone of ["view-1", "ledger-before", "deleted, held until"]) assert.ok(!(await board()).includes(gone), gone);
  }));

test("screenshots of Driftglass", on(async ({ page, agent }) => {
  agent.set({ "volumes.views": { views: [{ name: "view-1", point_in_time: "2026-12-26T15:00:00Z", open: true }] },
    "volumes.snapshots.list": { deleted: [{ timestamp: "2026-12-22T10:00:00Z", label: "old", held_until: "2027-01-05T00:00:00Z" }] } });
  await enter(page);
  await shots(page, "driftglass", 1300);
}));
