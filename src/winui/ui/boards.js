// The Keepline, copy, storage, directory and advanced boards.
// Takes from VX: addStoreForm, applyTheme, asDict, asList, bar, btn, busy, card, choice, code, confirm,
//   errText, gb, get, GIB, gib, h, historyProgress, historyProgressNow, homeStore, input, isAdmin, isEmpty,
//   keyPathText, kv, longDate, newStoreModel, note, num, onSignInChange, pill, plural, providerName, radio,
//   render, rpc, run, select, shortDate, sizeLabel, st, str, themeName, THEMES, toastError, volumeByID.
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
  VX.onSignInChange(function () {
    pol.volumeID = null;
    pol.saved = [];
    pol.loadedFor = null;
  });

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

  // The copy board ("Get a copy of my data"): a full copy of a volume on the control plane's own
  // storage, as a download link or, in the hosted edition, shipped on media; and the copies
  // already asked for, read again every 10 s while one is being prepared.

  var COPY_FOLLOW_MS = 10000;
  var MIN_ADDRESS = 10;
  var T = { offers: 60, copy: 30, request: 300, remove: 120, stores: 60, storeDelete: 120, checks: 60,
    methods: 60, operation: 600 };
  var REGIONS = [["US", "United States"], ["EU", "European Union"], ["other", "Elsewhere"]];
  var REGION_WORDS = { US: "the United States", EU: "the European Union", other: "elsewhere" };
  var DOWNLOAD_LINE = "Ready within the hour for most volumes. The link works for 48 hours.";

  VX.ex = { selected: null, delivery: "link", region: "US", medium: "", address: "", options: [], retrieval: "",
    exports: {}, polling: false, error: "" };
  var ex = VX.ex;
  VX.onSignInChange(function () {
    ex.selected = null;
    ex.options = [];
    ex.exports = {};
    ex.error = "";
  });

  function ships() { return !VX.st.selfHosted; }
  function copyable(v) { return VX.num(VX.asDict(v).storage_target_id) === 0; }
  function dollars(v) {
    var n = typeof v === "number" ? v : Number(VX.str(v));
    return VX.str(v) !== "" && isFinite(n) ? "$" + n.toFixed(2) : VX.str(v);
  }
  function amountOf(rec) { return "$" + (VX.num(rec.amount_cents) / 100).toFixed(2); }
  function isMedia(rec) { return VX.str(VX.asDict(rec).delivery) === "media"; }
  function capitalized(word) { return word.charAt(0).toUpperCase() + word.slice(1); }

  VX.oneLineAddress = function (text) {
    return VX.str(text).split(/\r\n|\r|\n/).map(function (l) { return l.trim(); })
      .filter(function (l) { return l !== ""; }).join(", ");
  };

  VX.mediaOptionLine = function (o) {
    o = VX.asDict(o);
    var pack = VX.asDict(o.pack);
    return [
      VX.str(o.unit_price) !== "" ? dollars(o.unit_price) + " each" : "",
      VX.num(o.packs) > 0 && !VX.isEmpty(pack) ? VX.plural(VX.num(o.packs), "pack") + " of " + VX.str(pack.units) +
        " at " + dollars(pack.price) : "",
      VX.str(o.includes),
      VX.str(o.note),
    ].filter(function (p) { return p !== ""; }).join(" · ");
  };

  VX.retrievalText = function (r) {
    r = VX.asDict(r);
    if (VX.isEmpty(r)) return "";
    var total = r.total;
    return "Ready within the hour for most volumes; the link works for 48 hours. " +
      (typeof total === "number" && total > 0 ? "Retrieval $" + total.toFixed(2) + " (free up to " +
        Math.floor(VX.num(r.free_bytes) / VX.GIB) + " GB)." : "Free at this size.");
  };

  VX.exportTitle = function (rec) {
    rec = VX.asDict(rec);
    var name = VX.str(rec.volume);
    if (!isMedia(rec)) return name + " · download link";
    var quote = VX.asDict(rec.quote);
    var units = VX.num(quote.units);
    var region = VX.str(rec.region);
    return name + " · " + (VX.str(quote.name) || VX.str(rec.medium)) + (units > 1 ? " × " + units : "") + " to " +
      (Object.prototype.hasOwnProperty.call(REGION_WORDS, region) ? REGION_WORDS[region] : region);
  };

  // The state of a copy, as lines: the first rule that fits.
  VX.exportStateLines = function (rec) {
    rec = VX.asDict(rec);
    var media = isMedia(rec);
    var state = VX.str(rec.state);
    var progress = VX.asDict(rec.progress);
    var email = VX.str(rec.email);
    if (media && VX.str(rec.shipped_at)) {
      return ["Shipped " + VX.longDate(rec.shipped_at) + " · tracking " + VX.str(rec.tracking)];
    }
    if (state === "awaiting_payment") {
      return [media ? "Awaiting payment · " + amountOf(rec) + " · pay on the dashboard: " + VX.str(rec.pay_url) +
        " · the hub packs it once it is paid" :
        "Packed · " + amountOf(rec) + " to release the link · pay on the dashboard: " + VX.str(rec.pay_url)];
    }
    if (state === "preparing") {
      var text = VX.str(progress.text);
      if (text) {
        var lines = ["Preparing · " + text].concat(VX.asList(progress.notes).map(VX.str)
          .filter(function (n) { return n !== ""; }));
        if (!media && email) lines.push("An e-mail goes out when the link is ready.");
        return lines;
      }
      if (media) return ["Preparing · the hub is preparing the copy for writing; nothing to do on your side"];
      return [email ? "Preparing · an e-mail goes out when the link is ready" : "Preparing"];
    }
    if (state === "ready") {
      if (media) return ["Prepared, waiting to be written, verified and posted · the tracking number comes by e-mail"];
      var bytes = VX.num(rec.bytes);
      return ["Ready" + (bytes > 0 ? " · " + VX.sizeLabel(bytes) + " in " + VX.plural(VX.asList(rec.parts).length, "file") : "") +
        (VX.str(rec.expires_at) ? " · the link works until " + VX.longDate(rec.expires_at) : "")];
    }
    if (state === "failed") return ["Failed · " + VX.str(rec.error) + " · ask for it again, or write to support"];
    if (state === "expired") return ["Expired " + VX.longDate(rec.expires_at) + " · the files were deleted from the hub"];
    return [capitalized(state)];
  };

  VX.exportPayment = function (rec) {
    rec = VX.asDict(rec);
    if (VX.str(rec.state) === "awaiting_payment") {
      return "awaiting payment of " + amountOf(rec) + " · pay on the dashboard: " + VX.str(rec.pay_url);
    }
    if (VX.num(rec.amount_cents) <= 0) return "";
    var by = VX.str(rec.paid_by);
    if (by === "waived" || by.indexOf("waived:") === 0) return amountOf(rec) + " waived";
    if (VX.str(rec.paid_at)) return amountOf(rec) + " paid " + VX.longDate(rec.paid_at);
    return "";
  };

  function priceText(quote) {
    var units = VX.num(quote.units);
    return (units > 1 ? units + " × " + dollars(quote.unit_price) + " = " + dollars(quote.total) : dollars(quote.total)) +
      " all in" + (VX.str(quote.includes) ? " · " + VX.str(quote.includes) : "") +
      (VX.str(quote.priced_on) ? " · price list of " + VX.str(quote.priced_on) : "");
  }

  // The detail rows under a copy: [key, value] pairs.
  VX.exportDetails = function (rec) {
    rec = VX.asDict(rec);
    var rows = [];
    if (VX.str(rec.created_at)) rows.push(["Requested", VX.longDate(rec.created_at)]);
    if (VX.num(rec.size_bytes) > 0) rows.push(["Volume size", VX.gib(rec.size_bytes)]);
    var email = VX.str(rec.email);
    var payment = VX.exportPayment(rec);
    if (isMedia(rec)) {
      if (!VX.isEmpty(rec.quote)) rows.push(["Price", priceText(VX.asDict(rec.quote))]);
      rows.push(["Ships to", VX.oneLineAddress(rec.address) || "—"]);
      if (email) rows.push(["Receipt and tracking to", email]);
      if (!VX.str(rec.shipped_at)) rows.push(["Payment", payment || "invoiced by e-mail; shipped once paid"]);
      return rows;
    }
    if (email) rows.push(["Link goes to", email]);
    if (payment) rows.push(["Payment", payment]);
    return rows;
  };

  function exportCommands(rec) {
    if (isMedia(rec) && VX.str(rec.shipped_at)) return VX.str(rec.open_note).trim();
    return VX.str(rec.link) ? VX.str(rec.next).trim() : "";
  }

  function firstCopyable() {
    var v = volumes().filter(copyable)[0];
    return v ? VX.num(v.id) : null;
  }

  function selectedVolume() {
    return ex.selected == null ? null : VX.volumeByID(ex.selected);
  }

  function readOffers() {
    var id = ex.selected;
    var region = ex.region;
    if (!ships() || id == null) return Promise.resolve();
    return VX.get("export.media", { volume_id: id, region: region }, T.offers).then(function (r) {
      if (r === undefined || ex.selected !== id || ex.region !== region) return;
      r = VX.asDict(r);
      ex.options = VX.asList(r.options).map(VX.asDict);
      var keys = ex.options.map(function (o) { return VX.str(o.medium); });
      if (keys.indexOf(ex.medium) < 0) ex.medium = keys.length ? keys[0] : "";
      var retrieval = VX.retrievalText(r.retrieval);
      if (retrieval) ex.retrieval = retrieval;
      backgroundRedraw();
    });
  }

  function readCopies() {
    return Promise.all(volumes().map(function (v) {
      var id = VX.num(v.id);
      return VX.get("volumes.export", { volume_id: id }, T.copy).then(function (r) {
        if (r === undefined) delete ex.exports[id];
        else ex.exports[id] = VX.asDict(r);
      });
    })).then(function () {
      backgroundRedraw();
      var preparing = Object.keys(ex.exports).some(function (id) { return ex.exports[id].state === "preparing"; });
      if (!preparing || ex.polling) return;
      ex.polling = true;
      setTimeout(function () {
        ex.polling = false;
        if (VX.st.section === "export" && VX.st.phase === "ready") readCopies();
      }, COPY_FOLLOW_MS);
    });
  }

  // Picks the first copyable volume when the choice is empty or gone; says whether it changed.
  function choose() {
    if (selectedVolume()) return false;
    var before = ex.selected;
    ex.selected = firstCopyable();
    return ex.selected !== before;
  }

  VX.exRequest = function () {
    var v = selectedVolume();
    if (!v) return Promise.resolve();
    var delivery = ships() ? ex.delivery : "link";
    var refuse = function (text) {
      ex.error = text;
      redraw();
      return Promise.resolve();
    };
    var address = VX.str(ex.address).trim();
    if (delivery === "media" && !ex.medium) return refuse("Choose a medium.");
    if (delivery === "media" && address.length < MIN_ADDRESS) return refuse("A postal address is needed.");
    ex.error = "";
    var params = { volume_id: VX.num(v.id), delivery: delivery };
    if (delivery === "media") {
      params.medium = ex.medium;
      params.region = ex.region;
      params.address = address;
    }
    var done = delivery === "media" ? "Order placed. Vellumix confirms the price by e-mail before anything ships." :
      "Copy requested. The vault is packing it; the download link appears under Recent copies" +
      (ships() ? " and you are e-mailed when it is ready." : ".");
    return VX.run("volumes.export.set", params, { timeout: T.request, done: done }).then(function (r) {
      if (r !== undefined) return readCopies();
    });
  };

  function volumeRow(v) {
    var id = VX.num(v.id);
    if (!copyable(v)) {
      return h("div.pick-row.off", h("span.muted", "⊘"), h("b", VX.str(v.name)),
        h("span.small.muted", "· in your own object store: Vellumix holds none of its data, so no download" +
          (ships() ? " or shipped copy" : "") + "; export it from that store with the velx tool"));
    }
    var on = ex.selected === id;
    return h("button.pick-row" + (on ? ".on" : ""), { type: "button", "aria-pressed": on ? "true" : "false",
      onclick: function () {
        ex.selected = id;
        redraw();
        readOffers();
      } },
    VX.radio(on), h("b", VX.str(v.name)), v.encryption === "customer" ? h("span.small", "· encrypted") : null,
    h("span.grow"), h("span.small.mono", VX.gb(v.size_bytes)));
  }

  function offerRow(o) {
    var on = VX.str(o.medium) === ex.medium;
    var units = VX.num(o.units);
    return h("button.pick-row" + (on ? ".on" : ""), { type: "button", "aria-pressed": on ? "true" : "false",
      onclick: function () {
        ex.medium = VX.str(o.medium);
        ex.error = "";
        redraw();
      } },
    VX.radio(on), h("div.grow", h("b", VX.str(o.name) + (units > 1 ? " × " + units : "")),
      h("div.small.muted", VX.mediaOptionLine(o))), h("span.mono", VX.str(o.total)));
  }

  function pickDelivery(d) {
    ex.delivery = d;
    ex.error = "";
    redraw();
    if (d === "media") readOffers();
  }

  function deliveryCard(v) {
    var media = ships() && ex.delivery === "media";
    var head = ships() ? [h("h2", "How should it reach you?"), h("div.picks.two",
      VX.choice(ex.delivery === "link", "Download", ex.retrieval || DOWNLOAD_LINE, function () { pickDelivery("link"); }),
      VX.choice(ex.delivery === "media", "Ship it to me", "BD-R XL discs, LTO tape, SSD or hard disk. Price shown " +
        "before you confirm.", function () { pickDelivery("media"); }))] :
      [h("h2", "Download"), h("p.set-line", DOWNLOAD_LINE)];
    var shipping = null;
    if (media) {
      var region = VX.select({ value: ex.region, options: REGIONS, fk: "ex-region", onchange: function (value) {
        ex.region = value;
        redraw();
        readOffers();
      } });
      region.style.width = "190px";
      region.setAttribute("aria-label", "Ship to");
      var address = h("textarea.input.area", { rows: 3, "aria-label": "Postal address", spellcheck: "false",
        dataset: { fk: "ex-address" } });
      address.value = ex.address;
      address.addEventListener("input", function () { ex.address = address.value; });
      shipping = [
        h("div.row", h("b", "Ship to"), region),
        ex.options.length ? ex.options.map(offerRow) : h("p.set-line.muted", "Loading the options…"),
        h("label.field", h("span.field-label", "Postal address"), address),
        VX.note("The order is confirmed by e-mail with the price above; nothing is charged before that."),
      ];
    }
    var keyed = v && v.encryption === "customer" ? h("p.alert", VX.str(v.name) + " is encrypted. Its copy opens only " +
      "with its key file, " + VX.keyPathText(v) + ". Without it nobody can read it, Vellumix included.") : null;
    return VX.card(head, shipping, keyed,
      ex.error ? h("p.error", { role: "alert" }, ex.error) : null,
      h("div.row", VX.btn(media ? "Order the copy" : "Request copy", function () { VX.exRequest(); },
        { kind: "primary", disabled: !v || VX.busy() || (media && !ex.medium) })));
  }

  function removeCopy(id) {
    return VX.run("export.remove", { volume_id: id }, { timeout: T.remove, done: "copy removed" }).then(readCopies);
  }

  function copyBlock(id) {
    var rec = ex.exports[id];
    var percent = VX.asDict(rec.progress).percent;
    var command = exportCommands(rec);
    var link = VX.str(rec.link);
    return h("div.copy",
      h("h3", VX.exportTitle(rec)),
      h("div" + (VX.str(rec.error) ? ".error" : ""), VX.exportStateLines(rec).map(function (l) {
        return h("p.set-line", l);
      })),
      rec.state === "preparing" && typeof percent === "number" ? VX.bar(Math.min(100, Math.max(0, percent)) / 100) : null,
      h("div.row",
        link ? VX.btn("Open download", function () {
          return window.velx.openURL(link).catch(VX.toastError);
        }, { kind: "primary", size: "sm" }) : null,
        VX.btn("Remove", function () { removeCopy(id); }, { kind: "danger", size: "sm", disabled: VX.busy() })),
      VX.exportDetails(rec).map(function (row) { return VX.kv(row[0], row[1]); }),
      VX.str(rec.retrieval_note) ? h("p.set-line.small", VX.str(rec.retrieval_note)) : null,
      VX.str(rec.key_note) ? h("p.set-line.small", VX.str(rec.key_note)) : null,
      command ? VX.code(command) : null);
  }

  function copyBoard() {
    var list = volumes();
    if (list.length && choose()) {
      readOffers();
      readCopies();
    }
    var v = selectedVolume();
    var shown = Object.keys(ex.exports).map(Number).filter(function (id) {
      var state = VX.str(ex.exports[id].state);
      return state !== "" && state !== "removed";
    }).sort(function (a, b) { return a - b; });
    return h("div.board",
      h("div", h("h1", "Get a copy of my data"),
        h("p.lead", "A full copy of a volume as it is now, yours to keep outside Vellumix.")),
      VX.card(h("h2", "Volumes"), list.length ? list.map(volumeRow) : h("p.set-line", "No volumes yet.")),
      deliveryCard(v),
      VX.card(h("h2", "Recent copies"), shown.length ? shown.map(copyBlock) : h("p.set-line", "None yet.")));
  }

  VX.boards.export = {
    enter: function () {
      choose();
      readOffers();
      readCopies();
    },
    render: copyBoard,
  };

  // The storage board: the account's own S3 stores, removing one no volume uses, adding one.

  VX.sto = { stores: [], error: "", adding: false, model: null };
  var sto = VX.sto;
  VX.onSignInChange(function () {
    sto.stores = [];
    sto.error = "";
  });

  function readStores() {
    return VX.rpc("stores.list", {}, T.stores).then(function (r) {
      sto.stores = VX.asList(r);
      VX.st.stores = sto.stores;
      sto.error = "";
    }, function (e) {
      sto.error = VX.errText(e);
    }).then(backgroundRedraw);
  }

  function usersOf(s) {
    return typeof s.volumes === "number" ? VX.num(s.volumes) : VX.asList(s.volumes).length;
  }

  function removeStore(s) {
    var name = VX.str(s.name);
    return VX.confirm("Remove store " + name + "?", "Only a store no volume uses can be removed. The bucket and its " +
      "contents are not touched.", { verb: "Remove", destructive: true }).then(function (yes) {
      if (!yes) return;
      return VX.run("stores.delete", { store_id: s.id }, { timeout: T.storeDelete, done: "removed" }).then(readStores);
    });
  }

  function storeRow(s) {
    s = VX.asDict(s);
    var state = VX.str(s.state);
    var used = usersOf(s);
    var features = VX.asList(s.features).map(VX.str).filter(function (f) { return f !== ""; });
    return h("div.store",
      h("div.row", h("b", VX.str(s.name)), VX.pill(state, state === "verified" ? "ok" : "warn"), h("span.grow"),
        VX.btn("Remove", function () { removeStore(s); }, { kind: "danger", size: "sm", disabled: used > 0 || VX.busy(),
          title: used > 0 ? "A volume still uses this store" : null })),
      h("p.set-line.small.mono", VX.providerName(VX.str(s.provider)) + " · " + VX.str(s.bucket) + " · " +
        VX.str(s.endpoint_url)),
      features.length ? h("p.set-line.small", features.join(" · ")) : null,
      VX.asList(s.warnings).map(function (w) { return h("p.set-line.small.warn-text", VX.str(w)); }),
      h("p.set-line.small.muted", used ? VX.plural(used, "volume") : "no volumes"));
  }

  function storageBoard() {
    var form = sto.adding ? VX.addStoreForm(sto.model, "sto-form", redraw, function () {
      sto.adding = false;
      redraw();
    }, function () {
      sto.adding = false;
      redraw();
      return readStores();
    }) : h("div.row", VX.btn("+ Add a store", function () {
      sto.model = VX.newStoreModel();
      sto.adding = true;
      redraw();
    }));
    return h("div.board",
      h("div", h("h1", "Storage"), h("p.lead", "Volumes live on " + VX.homeStore() + " unless you choose one of your " +
        "own S3 stores when you create them.")),
      sto.error ? h("p.alert", { role: "alert" }, sto.error) : null,
      VX.card(h("h2", "Your stores"), sto.stores.length ? sto.stores.map(storeRow) : h("p.set-line", "None registered yet.")),
      form);
  }

  VX.boards.storage = {
    enter: function () {
      sto.stores = VX.asList(VX.st.stores);
      readStores();
    },
    render: storageBoard,
  };

  // The directory board: what this PC has for directory sign-in, and what is not offered yet.

  VX.dir = { checks: [], loaded: false };
  var dir = VX.dir;
  VX.onSignInChange(function () {
    dir.checks = [];
    dir.loaded = false;
  });

  function dirItem(marked, title, line) {
    return h("div.check",
      marked ? h("span.check-mark.ok", "✓") : h("span.check-mark.muted", "○"),
      h("div", h("b", title), h("div.small", line)));
  }

  function directoryBoard() {
    var kerberos = VX.asList(dir.checks).map(VX.asDict).filter(function (c) { return c.name === "kerberos"; })[0];
    return h("div.board",
      h("div", h("h1", "Directory & access"), h("p.lead", "Who may open a volume, and how this PC proves who it is.")),
      VX.card(h("h2", "This PC"), h("div.checks",
        dirItem(!!kerberos, "Kerberos", kerberos ? "Configured: " + VX.str(kerberos.info) :
          "Not used by Vellumix on this PC. SMB volumes are mounted with a password the app handles for you."),
        dirItem(false, "Domain", "Vellumix does not read this PC's domain membership yet. Joining a domain is done in " +
          "Windows Settings and needs an administrator."))),
      VX.card(h("h2", "Access by group"),
        VX.note("Coming with enterprise plans: shares as directory members, access rules from directory groups, " +
          "Kerberos-secured mounts. Until then, access is per volume with a password or your SMB settings."),
        VX.kv("Directory-backed shares", "coming with enterprise plans"),
        VX.kv("Access rules from directory groups", "coming with enterprise plans")));
  }

  VX.boards.directory = {
    enter: function () {
      VX.get("preflight.run", {}, T.checks).then(function (r) {
        if (r === undefined) return;
        dir.checks = Array.isArray(r) ? r : VX.asList(VX.asDict(r).checks);
        dir.loaded = true;
        backgroundRedraw();
      });
    },
    render: directoryBoard,
  };

  // The advanced board: the colour theme, and every pass-through operation as a form that sends
  // it and shows the raw answer.

  VX.adv = { methods: [], picked: null, params: {}, json: "{}", out: "" };
  var adv = VX.adv;
  var DESTRUCTIVE_WORDS = ["delete", "purge", "retire"];

  // What an operation is sent: the JSON text when it is an object, then every path field that is
  // not empty, as text, over it.
  VX.advParams = function (json, fields, names) {
    var parsed = null;
    try {
      parsed = JSON.parse(VX.str(json));
    } catch (e) {
      parsed = null;
    }
    var params = parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
    VX.asList(names).forEach(function (n) {
      var name = VX.str(n);
      var value = VX.str(VX.asDict(fields)[name]);
      if (value !== "") params[name] = value;
    });
    return params;
  };

  VX.advDestructive = function (m) {
    m = VX.asDict(m);
    var name = VX.str(m.name);
    return VX.str(m.http).toUpperCase() === "DELETE" ||
      DESTRUCTIVE_WORDS.some(function (w) { return name.indexOf(w) >= 0; });
  };

  // The operations shown: not local, and operator-only ones only for an operator; by name.
  VX.advMethods = function (list, admin) {
    return VX.asList(list).map(VX.asDict).filter(function (m) {
      return m.local !== true && (admin || m.admin !== true);
    }).sort(function (a, b) {
      var x = VX.str(a.name), y = VX.str(b.name);
      return x < y ? -1 : x > y ? 1 : 0;
    });
  };

  function pickedMethod() {
    return adv.methods.filter(function (m) { return VX.str(m.name) === adv.picked; })[0] || null;
  }

  VX.advRun = function () {
    var m = pickedMethod();
    if (!m) return Promise.resolve();
    var name = VX.str(m.name);
    var params = VX.advParams(adv.json, adv.params, m.params);
    var ask = VX.advDestructive(m) ? VX.confirm("Run " + name + "?", "This operation removes or destroys something. " +
      "The API's own safeguards still apply.", { verb: "Run", destructive: true }) : Promise.resolve(true);
    return ask.then(function (yes) {
      if (!yes) return;
      adv.out = "running…";
      redraw();
      return VX.rpc(name, params, T.operation).then(function (r) {
        adv.out = r == null || r === "" ? "{}" : JSON.stringify(r, null, 2);
      }, function (e) {
        adv.out = "error: " + VX.errText(e);
      }).then(redraw);
    });
  };

  function verbPath(m) {
    return VX.str(m.http) + " " + VX.str(m.path);
  }

  function operationForm(m) {
    if (!m) {
      return h("p.set-line.muted", "Every operation, as the " + (VX.st.command || "velx") + " command sees it. Pick one.");
    }
    var json = h("textarea.input.area.mono", { rows: 4, "aria-label": "Parameters as JSON", spellcheck: "false",
      dataset: { fk: "adv-json" } });
    json.value = adv.json;
    json.addEventListener("input", function () { adv.json = json.value; });
    return [
      h("h2", VX.str(m.name)),
      h("p.set-line.small.mono", verbPath(m)),
      VX.asList(m.params).map(function (p) {
        var name = VX.str(p);
        return VX.input({ placeholder: name, value: adv.params[name], fk: "adv-param-" + name,
          oninput: function (v) { adv.params[name] = v; } });
      }),
      VX.note("Other parameters as JSON (query for GET/DELETE, body for POST):"),
      json,
      h("div.row", VX.btn("Run", function () { VX.advRun(); }, { kind: "primary" })),
      adv.out ? h("pre.code.scroll.adv-out", { dataset: { scroll: "adv-out" } }, adv.out) : null,
    ];
  }

  function advancedBoard() {
    var current = VX.themeName();
    return h("div.board.adv",
      h("div.row", h("h1", "Advanced"), h("span.grow"), h("b", "Appearance"), VX.THEMES.map(function (t) {
        return VX.btn(capitalized(t), function () {
          VX.applyTheme(t);
          redraw();
        }, { size: "sm", kind: t === current ? "primary" : null });
      })),
      h("div.adv-panes",
        h("div.adv-list", { dataset: { scroll: "adv-list" } }, adv.methods.map(function (m) {
          var name = VX.str(m.name);
          return h("button.adv-item" + (name === adv.picked ? ".on" : ""), { type: "button", onclick: function () {
            adv.picked = name;
            adv.params = {};
            adv.out = "";
            redraw();
          } }, h("span.adv-name", name), h("span.small.mono.muted", verbPath(m)));
        })),
        h("div.adv-form", { dataset: { scroll: "adv-form" } }, operationForm(pickedMethod()))));
  }

  VX.boards.advanced = {
    full: true,
    enter: function () {
      VX.get("methods.list", {}, T.methods).then(function (r) {
        if (r === undefined) return;
        adv.methods = VX.advMethods(r, VX.isAdmin());
        backgroundRedraw();
      });
    },
    render: advancedBoard,
  };

  // Adds to VX: adv, advDestructive, advMethods, advParams, advRun, boards, boards.advanced,
  //   boards.directory, boards.export, boards.policy, boards.storage, dir, ex, exportDetails, exportPayment,
  //   exportStateLines, exportTitle, exRequest, lockWarning, mediaOptionLine, oneLineAddress, planOf, PLANS,
  //   pol, readPolicy, retrievalText, sto, TIER_COLORS, tierOptions, TIERS, tierSpan.
})(window.VX = window.VX || {});
