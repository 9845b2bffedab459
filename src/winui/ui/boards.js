// The Keepline, copy, storage, directory and advanced boards.
(function (VX) {
  "use strict";

  var h = VX.h;

  VX.boards = VX.boards || {};

  function redraw() { VX.render({}); }
  function backgroundRedraw() { VX.render({ background: true }); }

  // Keepline: how long each second of a volume's history is kept, as six tiers of restore points
  // at falling density. The policy travels as six whole numbers joined by ",", in this order and
  // unit.

  VX.TIERS = [
    { label: "every second", unit: "minutes", choices: [[0, "not kept"], [60, "1 hour"], [360, "6 hours"],
      [720, "12 hours"], [1440, "24 hours"], [2880, "48 hours"]] },
    { label: "every minute", unit: "hours", choices: [[0, "not kept"], [6, "6 hours"], [12, "12 hours"],
      [24, "24 hours"], [48, "2 days"], [72, "3 days"]] },
    { label: "every hour", unit: "days", choices: [[0, "not kept"], [1, "1 day"], [3, "3 days"], [7, "7 days"],
      [14, "14 days"], [30, "30 days"]] },
    { label: "every day", unit: "weeks", choices: [[0, "not kept"], [1, "1 week"], [2, "2 weeks"], [4, "4 weeks"],
      [8, "8 weeks"], [12, "12 weeks"]] },
    { label: "every week", unit: "months", choices: [[0, "not kept"], [1, "1 month"], [3, "3 months"],
      [6, "6 months"], [12, "12 months"], [24, "24 months"]] },
    { label: "every month", unit: "years", choices: [[0, "not kept"], [1, "1 year"], [2, "2 years"], [3, "3 years"],
      [5, "5 years"], [10, "10 years"]] },
  ];

  VX.TIER_COLORS = ["#cb4b16", "#e3a33b", "#2aa198", "#268bd2", "#6c71c4", "#586e75"];

  VX.PLANS = [
    { name: "No history", values: [0, 0, 0, 0, 0, 0], sentence: "No history beyond the minimum: one restore point a " +
      "day is kept for the volume's retention days, and anything written stays restorable until its protection ends. " +
      "Nothing else is kept — this is ordinary storage with an offsite copy." },
    { name: "Light", values: [60, 12, 3, 1, 1, 0], sentence: "An hour of per-second history. For data that is reproducible." },
    { name: "Standard", values: [720, 24, 7, 4, 6, 1], sentence: "Half a day of per-second history, a day of per-minute, " +
      "a week of per-hour. Right for most volumes." },
    { name: "Extended", values: [2880, 72, 30, 12, 12, 3], sentence: "Two days of per-second history and a month of " +
      "per-hour. For changes that might go unnoticed for weeks." },
  ];

  var STANDARD = VX.PLANS[2].values;

  VX.pol = { volumeID: null, values: STANDARD.slice(), saved: [], loadedFor: null, lockDays: 0 };
  var pol = VX.pol;

  // The six numbers of a policy text, or null unless it holds exactly six whole numbers, none
  // negative (a blank or a word counts as negative).
  VX.readPolicy = function (text) {
    var pieces = VX.str(text).split(",").map(function (p) {
      var t = p.trim();
      var n = Number(t);
      return t === "" || !isFinite(n) ? -1 : Math.trunc(n);
    });
    if (pieces.length !== 6 || pieces.some(function (n) { return n < 0; })) return null;
    return pieces;
  };

  function same(a, b) {
    return a.length === b.length && a.every(function (n, i) { return n === b[i]; });
  }

  VX.planOf = function (values) {
    return VX.PLANS.filter(function (p) { return same(p.values, values); })[0] || null;
  };

  VX.lockWarning = function (values, days) {
    var n = VX.num(days);
    if (n <= 0 || values.some(function (v) { return v !== 0; })) return "";
    var unit = n === 1 ? "day" : "days";
    return "Every version is locked for " + n + " " + unit + " after it is written, so a shorter policy frees space " +
      "gradually and even “no history” keeps the last " + n + " " + unit + ".";
  };

  // The tier's list, with the stored value as a seventh entry when it is not one of the six.
  VX.tierOptions = function (tier, value) {
    var options = tier.choices.map(function (c) { return [String(c[0]), c[1]]; });
    var listed = tier.choices.some(function (c) { return c[0] === value; });
    if (!listed) options.push([String(value), value + " " + tier.unit]);
    return options;
  };

  VX.tierSpan = function (tier, value) {
    if (value === 0) return "—";
    var c = tier.choices.filter(function (x) { return x[0] === value; })[0];
    return c ? c[1] : value + " " + tier.unit;
  };

  function volumes() {
    return VX.asList(VX.st.volumes).map(VX.asDict);
  }

  function shownVolume() {
    var list = volumes();
    if (pol.volumeID != null) {
      var picked = list.filter(function (v) { return VX.num(v.id) === pol.volumeID; })[0];
      if (picked) return picked;
    }
    return list[0] || null;
  }

  // Both reads go at once; an answer for a volume no longer shown is dropped.
  function load(id) {
    pol.loadedFor = id;
    pol.lockDays = 0;
    VX.get("history.collapse_preview", { volume_id: id, live: 0 }, 30).then(function (r) {
      if (r === undefined || pol.loadedFor !== id) return;
      pol.lockDays = VX.num(VX.asDict(r).lock_days);
      backgroundRedraw();
    });
    VX.get("history.show", { volume_id: id }, 60).then(function (r) {
      if (r === undefined || pol.loadedFor !== id) return;
      var values = VX.readPolicy(VX.asDict(r).output);
      if (!values) return;
      pol.values = values;
      pol.saved = values.slice();
      backgroundRedraw();
    });
  }

  function savePolicy(id) {
    var values = pol.values.slice();
    return VX.run("history.set", { volume_id: id, policy: values.join(",") },
      { timeout: 120, done: "policy saved" }).then(function (r) {
      if (r === undefined) return;
      pol.saved = values;
      VX.historyProgressNow(id);
    });
  }

  function pin(id) {
    return VX.run("volumes.snapshots", { volume_id: id, label: "pinned " + VX.shortDate(new Date()) },
      { timeout: 300, done: "pinned" });
  }

  function tierRow(tier, i) {
    var value = pol.values[i];
    var list = VX.select({ value: String(value), options: VX.tierOptions(tier, value), fk: "pol-tier-" + i,
      onchange: function (v) {
        pol.values[i] = VX.num(v);
        redraw();
      } });
    list.style.width = "160px";
    list.setAttribute("aria-label", "Keep a point " + tier.label + " for");
    return h("div.tier",
      h("span.tier-dot", { style: "background: " + VX.TIER_COLORS[i], "aria-hidden": "true" }),
      h("span.tier-label", tier.label), h("span", "for"), list, h("span.grow"),
      h("span.small.mono", VX.tierSpan(tier, value)));
  }

  function policyBoard() {
    var v = shownVolume();
    var id = v ? VX.num(v.id) : null;
    if (v && id !== pol.loadedFor) load(id);
    var plan = VX.planOf(pol.values);
    var picker = null;
    if (v) {
      picker = VX.select({ value: String(id), fk: "pol-volume",
        options: volumes().map(function (x) { return [String(VX.num(x.id)), VX.str(x.name)]; }),
        onchange: function (value) {
          pol.volumeID = VX.num(value);
          redraw();
        } });
      picker.style.width = "220px";
      picker.setAttribute("aria-label", "Volume");
    }
    var warning = VX.lockWarning(pol.values, pol.lockDays);
    return h("div.board",
      h("div.row.board-head", h("div", h("h1", "Keepline"), h("p.lead", "How long each second is kept.")),
        h("span.grow"), picker),
      h("div.plans", VX.PLANS.map(function (p) {
        var title = p.name === "Standard" ? [p.name, " ", VX.pill("recommended", "accent")] : p.name;
        return VX.choice(plan === p, title, p.sentence, function () {
          pol.values = p.values.slice();
          redraw();
        });
      })),
      VX.card(
        h("div.row", h("h2", "Keep a restore point…"), h("span.grow"), h("b.plan-name", plan ? plan.name : "Custom")),
        VX.TIERS.map(tierRow),
        VX.note("The numbers are a ceiling. When space runs short, the oldest tiers shrink first; recent seconds " +
          "are never thinned early."),
        warning ? h("p.warn-text", { role: "alert" }, warning) : null,
        h("div.row",
          VX.btn("Reset to standard", function () {
            pol.values = STANDARD.slice();
            redraw();
          }),
          h("span.grow"),
          VX.btn("Save policy", function () { savePolicy(id); },
            { kind: "primary", disabled: !v || same(pol.values, pol.saved) })),
        v ? VX.historyProgress(id) : null),
      VX.card(h("h2", "Pinned snapshots"),
        VX.note("A pinned point is kept for the volume's retention days, whatever the policy says."),
        h("div.row", VX.btn("Pin this moment", function () { pin(id); }, { disabled: !v }))));
  }

  VX.boards.policy = {
    // Every visit reads the policy again.
    enter: function () { pol.loadedFor = null; },
    render: policyBoard,
  };
})(window.VX = window.VX || {});
