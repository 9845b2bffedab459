// The pages' furniture: the element builders, focus and scroll kept across redraws, toasts, the
// controls every board uses and the in-page dialogs (the page never uses the browser's own
// boxes). Only defines functions when it loads; the one key handler of the dialogs is put on the
// document when the first dialog opens.
// Takes from VX: asDict, asList, build, render, run, st, str.
(function (VX) {
  "use strict";

  var SVG = "http://www.w3.org/2000/svg";
  var FLAGS = ["disabled", "checked", "selected", "open", "readOnly", "multiple", "hidden"];

  function isAttrs(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Node);
  }

  function append(el, children) {
    children.forEach(function (c) {
      if (Array.isArray(c)) return append(el, c);
      if (c == null || c === true || c === false) return;
      el.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    });
  }

  function setAttrs(el, attrs) {
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v == null) return;
      if (k === "class") {
        String(v).split(/\s+/).forEach(function (c) { if (c) el.classList.add(c); });
      } else if (k === "dataset") {
        Object.keys(v).forEach(function (d) { if (v[d] != null) el.dataset[d] = String(v[d]); });
      } else if (k.slice(0, 2) === "on" && typeof v === "function") {
        el.addEventListener(k.slice(2).toLowerCase(), v);
      } else if (FLAGS.indexOf(k) >= 0) {
        el[k] = !!v;
      } else if (k === "value") {
        el.value = v;
      } else if (v === true) {
        el.setAttribute(k, "");
      } else if (v !== false) {
        el.setAttribute(k, String(v));
      }
    });
  }

  // Text given to h is always set as text: nothing from the agent can become markup.
  VX.h = function (spec) {
    var parts = String(spec || "div").split(".");
    var el = document.createElement(parts[0] || "div");
    parts.slice(1).forEach(function (c) { if (c) el.classList.add(c); });
    var rest = Array.prototype.slice.call(arguments, 1);
    if (rest.length && isAttrs(rest[0])) setAttrs(el, rest.shift());
    append(el, rest);
    return el;
  };

  VX.svg = function (tag) {
    var el = document.createElementNS(SVG, tag);
    var rest = Array.prototype.slice.call(arguments, 1);
    if (rest.length && isAttrs(rest[0])) {
      var attrs = rest.shift();
      Object.keys(attrs).forEach(function (k) {
        if (attrs[k] != null) el.setAttribute(k, String(attrs[k]));
      });
    }
    append(el, rest);
    return el;
  };

  // Focus and scroll across redraws.

  function byKey(root, attr, key) {
    return root.querySelector("[data-" + attr + '="' + CSS.escape(key) + '"]');
  }

  VX.captureFocus = function (root) {
    var a = document.activeElement;
    if (!a || !root.contains(a) || !a.dataset || !a.dataset.fk) return null;
    var saved = { fk: a.dataset.fk };
    try {
      if (typeof a.selectionStart === "number") {
        saved.start = a.selectionStart;
        saved.end = a.selectionEnd;
      }
    } catch (e) {
      // Fields of some types have no selection.
    }
    return saved;
  };

  VX.restoreFocus = function (root, saved) {
    if (!saved) return;
    var el = byKey(root, "fk", saved.fk);
    if (!el) return;
    el.focus({ preventScroll: true });
    if (saved.start == null) return;
    try {
      el.setSelectionRange(saved.start, saved.end);
    } catch (e) {
      // The field does not allow a selection.
    }
  };

  VX.captureScroll = function (root) {
    var saved = {};
    root.querySelectorAll("[data-scroll]").forEach(function (el) {
      saved[el.dataset.scroll] = { top: el.scrollTop, left: el.scrollLeft };
    });
    return saved;
  };

  VX.restoreScroll = function (root, saved) {
    Object.keys(saved || {}).forEach(function (key) {
      var el = byKey(root, "scroll", key);
      if (!el) return;
      if (saved[key].top) el.scrollTop = saved[key].top;
      if (saved[key].left) el.scrollLeft = saved[key].left;
    });
  };

  // Toasts.

  var MAX_TOASTS = 4;

  VX.toast = function (message, o) {
    var text = VX.str(message);
    if (!text) return null;
    var root = document.getElementById("toasts");
    var error = !!(o && o.error);
    var t = VX.h("div.toast" + (error ? ".error" : ""), {
      role: error ? "alert" : null,
      title: "Click to dismiss",
      onclick: function () { t.remove(); },
    }, text);
    root.appendChild(t);
    while (root.children.length > MAX_TOASTS) root.removeChild(root.firstElementChild);
    setTimeout(function () { t.remove(); }, error ? 14000 : 8000);
    return t;
  };

  VX.errText = function (e) {
    if (typeof e === "string") return e;
    if (e != null && typeof e === "object" && e.message != null) return VX.str(e.message);
    return VX.str(e);
  };

  VX.toastError = function (e) {
    return VX.toast(VX.errText(e), { error: true });
  };

  VX.copy = function (text, said) {
    return window.velx.copy(VX.str(text)).then(
      function () { VX.toast(said || "Copied."); },
      function (e) { VX.toastError(e); });
  };

  // Small pieces.

  VX.btn = function (label, onclick, o) {
    o = o || {};
    var cls = "button.btn" + (o.kind ? "." + o.kind : "") + (o.size ? "." + o.size : "");
    return VX.h(cls, {
      type: "button",
      onclick: onclick,
      disabled: o.disabled,
      title: o.title,
      dataset: { fk: o.fk, autofocus: o.autofocus ? "" : null },
    }, label);
  };

  VX.card = function () {
    var kids = Array.prototype.slice.call(arguments);
    var dark = kids[0] === "dark";
    if (dark) kids.shift();
    return VX.h("section.card" + (dark ? ".dark" : ""), kids);
  };

  VX.pill = function (text, kind) {
    var k = kind === "warn" || kind === "plain" || kind === "accent" ? kind : "ok";
    return VX.h("span.pill." + k, text);
  };

  VX.stat = function (k, v) {
    return VX.h("div.stat", VX.h("div.stat-k", k), VX.h("div.stat-v", v));
  };

  VX.kv = function (k, v) {
    return VX.h("div.kv", VX.h("span.kv-k", k), VX.h("span.kv-v", v));
  };

  VX.bar = function (fraction, cls) {
    var f = typeof fraction === "number" && isFinite(fraction) ? fraction : 0;
    f = Math.min(1, Math.max(0, f));
    var pct = f * 100;
    return VX.h("div.bar" + (cls ? "." + cls : ""), {
      role: "progressbar",
      "aria-valuemin": 0,
      "aria-valuemax": 100,
      "aria-valuenow": Math.round(pct),
    }, VX.h("div.bar-fill", { style: "width: " + pct.toFixed(1) + "%" }));
  };

  // An explanation, drawn only while explanations are on. Never use it for a confirmation or a
  // refusal: a person needs those to keep their data.
  VX.note = function (text, cls) {
    if (!(VX.st && VX.st.help)) return null;
    return VX.h("p.note" + (cls ? "." + cls : ""), text);
  };

  VX.setHelp = function (on) {
    VX.st.help = !!on;
    VX.render();
    return VX.run("ui.settings", { help: !!on }, { timeout: 10 });
  };

  VX.spinner = function (big) {
    return VX.h("span.spinner" + (big ? ".big" : ""), { role: "img", "aria-label": "Working" });
  };

  VX.code = function (text, o) {
    o = o || {};
    var block = VX.h("pre.code" + (o.height ? ".scroll" : ""), {
      style: o.height ? "max-height: " + o.height + "px" : null,
    }, VX.str(text));
    var copy = o.copy === false ? null :
      VX.btn("Copy", function () { VX.copy(text); }, { size: "sm" });
    return VX.h("div.code-block", block, copy);
  };

  VX.input = function (o) {
    o = o || {};
    var el = VX.h("input.input" + (o.mono ? ".mono" : ""), {
      type: o.type || "text",
      value: o.value == null ? "" : VX.str(o.value),
      placeholder: o.placeholder,
      dataset: { fk: o.fk },
      style: o.style || (o.width ? "width: " + o.width + "px" : null),
      min: o.min,
      max: o.max,
      step: o.step,
      disabled: o.disabled,
      spellcheck: "false",
      autocomplete: "off",
      "aria-label": o.label || o.placeholder,
    });
    if (o.oninput) {
      el.addEventListener("input", function (ev) { o.oninput(el.value, !!ev.isComposing); });
      el.addEventListener("compositionend", function () { o.oninput(el.value, false); });
    }
    if (o.onchange) el.addEventListener("change", function () { o.onchange(el.value); });
    if (o.onenter) {
      el.addEventListener("keydown", function (ev) {
        if (ev.key !== "Enter" || ev.isComposing) return;
        ev.preventDefault();
        o.onenter(el.value);
      });
    }
    return el;
  };

  VX.select = function (o) {
    o = o || {};
    var want = VX.str(o.value);
    var el = VX.h("select.select", { disabled: o.disabled, dataset: { fk: o.fk } },
      VX.asList(o.options).map(function (pair) {
        return VX.h("option", { value: VX.str(pair[0]), selected: VX.str(pair[0]) === want },
          pair[1]);
      }));
    if (o.onchange) el.addEventListener("change", function () { o.onchange(el.value); });
    return el;
  };

  VX.toggle = function (o) {
    o = o || {};
    var box = VX.h("input", {
      type: "checkbox",
      role: "switch",
      checked: o.checked,
      disabled: o.disabled,
      dataset: { fk: o.fk },
    });
    if (o.onchange) box.addEventListener("change", function () { o.onchange(box.checked); });
    return VX.h("label.toggle", box, VX.h("span.knob", { "aria-hidden": "true" }),
      o.label == null ? null : VX.h("span.toggle-label", o.label));
  };

  VX.seg = function (options, value, onchange) {
    return VX.h("div.seg", { role: "tablist" }, VX.asList(options).map(function (pair) {
      var on = pair[0] === value;
      return VX.h("button" + (on ? ".on" : ""), {
        type: "button",
        role: "tab",
        "aria-selected": on ? "true" : "false",
        onclick: function () { onchange(pair[0]); },
      }, pair[1]);
    }));
  };

  VX.stepper = function (o) {
    o = o || {};
    var field = VX.h("input.input.step", {
      type: "number",
      min: o.min,
      max: o.max,
      step: 1,
      value: o.value == null ? "" : VX.str(o.value),
      dataset: { fk: o.fk },
      disabled: o.disabled,
    });
    field.addEventListener("change", function () {
      var v = Math.round(Number(field.value));
      if (!isFinite(v) || field.value.trim() === "") v = o.min;
      if (o.min != null) v = Math.max(o.min, v);
      if (o.max != null) v = Math.min(o.max, v);
      field.value = String(v);
      if (o.onchange) o.onchange(v);
    });
    return VX.h("div.stepper", o.before, field, o.after);
  };

  var openSections = {};

  VX.details = function (key, summary) {
    var el = VX.h("details", { open: !!openSections[key] }, VX.h("summary", summary),
      Array.prototype.slice.call(arguments, 2));
    el.addEventListener("toggle", function () { openSections[key] = el.open; });
    return el;
  };

  VX.radio = function (on) {
    return VX.h("span.radio" + (on ? ".on" : ""), { "aria-hidden": "true" });
  };

  VX.choice = function (on, title, sub, onclick, cls) {
    return VX.h("button.choice" + (on ? ".on" : "") + (cls ? "." + cls : ""), {
      type: "button",
      "aria-pressed": on ? "true" : "false",
      onclick: onclick,
    }, VX.h("strong", title), sub == null ? null : VX.h("span.sub", sub));
  };

  function wordmark() {
    var w = VX.asList(VX.asDict(VX.build).wordmark);
    return [VX.str(w[0]), VX.str(w[1]), VX.str(w[2])];
  }

  VX.brandMark = function (size) {
    var words = wordmark();
    return VX.svg("svg", {
      viewBox: "-200 -200 400 400",
      width: size,
      height: size,
      role: "img",
      "aria-label": words[0] || "Vellumix",
    },
      VX.svg("ellipse", { cx: 0, cy: 0, rx: 150, ry: 40, fill: "none", stroke: "#2aa198",
        "stroke-width": 26 }),
      VX.svg("line", { x1: 0, y1: -104, x2: 0, y2: 104, stroke: "currentColor", "stroke-width": 24,
        "stroke-linecap": "round" }),
      VX.svg("circle", { cx: 0, cy: -104, r: 38, fill: "currentColor" }),
      VX.svg("circle", { cx: 0, cy: 104, r: 38, fill: "currentColor" }));
  };

  VX.brand = function () {
    var words = wordmark();
    return VX.h("div.brand", VX.brandMark(22), VX.h("span.wordmark",
      VX.h("span.wm-product", words[0]), VX.h("span.wm-word", words[1]),
      VX.h("span.wm-domain", words[2])));
  };

  // Dialogs. The stack holds the open dialogs, newest last.

  var stack = [];
  var keysInstalled = false;
  var FOCUSABLE = "button, input, select, textarea, summary";

  VX.modalOpen = function () {
    return stack.length > 0;
  };

  function focusables(box) {
    return Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (el) {
      return !el.disabled && el.getClientRects().length > 0;
    });
  }

  function onKey(ev) {
    var top = stack[stack.length - 1];
    if (!top) return;
    if (ev.key === "Escape") {
      if (!top.escape) return;
      ev.preventDefault();
      top.close(null);
    } else if (ev.key === "Tab") {
      ev.preventDefault();
      var list = focusables(top.box);
      if (list.length === 0) return;
      var i = list.indexOf(document.activeElement);
      var next = i < 0 ? 0 : (i + (ev.shiftKey ? list.length - 1 : 1)) % list.length;
      list[next].focus();
    }
  }

  function isTextField(el) {
    return el.tagName === "TEXTAREA" ||
      (el.tagName === "INPUT" && /^(text|password|search|email|url|tel|number)$/.test(el.type));
  }

  VX.modal = function (build, o) {
    o = o || {};
    if (!keysInstalled) {
      document.addEventListener("keydown", onKey, true);
      keysInstalled = true;
    }
    var root = document.getElementById("modal-root");
    var opener = document.activeElement;
    var box = VX.h("div.dialog" + (o.wide ? ".wide" : ""), { role: "dialog", "aria-modal": "true" });
    var overlay = VX.h("div.overlay", box);
    var resolve;
    var handle = {
      overlay: overlay,
      promise: new Promise(function (r) { resolve = r; }),
    };
    var entry = { box: box, overlay: overlay, escape: o.escape !== false };
    handle.render = entry.render = function () {
      var focus = VX.captureFocus(box);
      var top = box.scrollTop;
      box.replaceChildren();
      append(box, [build(handle)]);
      VX.restoreFocus(box, focus);
      box.scrollTop = top;
    };
    handle.close = entry.close = function (value) {
      var i = stack.indexOf(entry);
      if (i < 0) return;
      stack.splice(i, 1);
      overlay.remove();
      if (opener && opener.focus && document.contains(opener)) opener.focus();
      resolve(value === undefined ? null : value);
    };
    stack.push(entry);
    root.appendChild(overlay);
    handle.render();
    var first = box.querySelector("[data-autofocus]") || box.querySelector("input, textarea, select") ||
      box.querySelector("button");
    if (first) {
      first.focus();
      if (o.selectAll !== false && isTextField(first) && first.select) first.select();
    }
    return handle;
  };

  VX.dialog = function (o) {
    o = o || {};
    var fields = VX.asList(o.fields);
    var buttons = VX.asList(o.buttons);
    var values = {};
    fields.forEach(function (f) { values[f.key] = f.initial == null ? "" : VX.str(f.initial); });
    var primary = buttons.filter(function (b) { return b.primary; })[0];
    var m;
    function press(b) {
      m.close({ value: b.value, fields: Object.assign({}, values) });
    }
    m = VX.modal(function () {
      return [
        o.heading == null ? null : VX.h("h2.dlg-heading", o.heading),
        o.body == null ? null : VX.h("p.dlg-body", o.body),
        fields.map(function (f) {
          var field = VX.input({
            type: f.type,
            value: values[f.key],
            placeholder: f.placeholder,
            fk: "dlg-" + f.key,
            mono: f.mono,
            min: f.min,
            label: f.label,
            oninput: function (v) { values[f.key] = v; },
            onenter: function () { if (primary) press(primary); },
          });
          return f.label == null ? field :
            VX.h("label.field", VX.h("span.field-label", f.label), field);
        }),
        VX.h("div.dlg-actions",
          VX.btn(o.cancel || "Cancel", function () { m.close(null); }, { fk: "dlg-cancel" }),
          buttons.map(function (b) {
            return VX.btn(b.label, function () { press(b); }, {
              kind: b.destructive ? "danger" : b.primary ? "primary" : null,
              autofocus: b.primary && !b.destructive && fields.length === 0,
            });
          })),
      ];
    }, { wide: o.wide, escape: o.escape, selectAll: o.selectAll });
    return m.promise;
  };

  VX.confirm = function (heading, body, o) {
    o = o || {};
    return VX.dialog({
      heading: heading,
      body: body,
      buttons: [{ label: o.verb || "OK", value: true, primary: true, destructive: o.destructive }],
    }).then(function (r) { return !!r && r.value === true; });
  };

  VX.prompt = function (heading, body, o) {
    o = o || {};
    return VX.dialog({
      heading: heading,
      body: body,
      fields: [{ key: "value", label: o.label, placeholder: o.placeholder, initial: o.initial,
        type: o.type, min: o.min, mono: o.mono }],
      buttons: [{ label: o.verb || "OK", value: true, primary: true }],
    }).then(function (r) {
      var text = r ? VX.str(r.fields.value).trim() : "";
      return text === "" ? null : text;
    });
  };

  VX.typedConfirm = function (heading, body, word, verb) {
    return VX.dialog({
      heading: heading,
      body: VX.str(body) + "\n\nType " + word + " to continue.",
      fields: [{ key: "word", placeholder: word }],
      buttons: [{ label: verb, value: true, primary: true, destructive: true }],
    }).then(function (r) { return !!r && r.fields.word === word; });
  };

  VX.showSecret = function (what, value, note) {
    var copied = false;
    var m = VX.modal(function (handle) {
      return [
        VX.h("h2.dlg-heading", "Your " + what),
        VX.h("p.dlg-body", (note || "Shown once. Without it the data cannot be read, by anyone.") +
          " Store it in your password manager now."),
        VX.h("div.secret-row",
          VX.h("input.input.mono", { type: "text", value: VX.str(value), readOnly: true,
            "aria-label": what, dataset: { fk: "secret-value" } }),
          VX.btn(copied ? "Copied" : "Copy", function () {
            window.velx.copy(VX.str(value)).then(function () {
              copied = true;
              handle.render();
            }, function (e) { VX.toastError(e); });
          }, { fk: "secret-copy" })),
        VX.h("div.dlg-actions",
          VX.btn("I have saved it", function () { handle.close(true); }, { kind: "primary" })),
      ];
    }, { escape: false });
    return m.promise;
  };

  // Adds to VX: bar, brand, brandMark, btn, captureFocus, captureScroll, card, choice, code, confirm, copy,
  //   details, dialog, errText, h, input, kv, modal, modalOpen, note, pill, prompt, radio, restoreFocus,
  //   restoreScroll, seg, select, setHelp, showSecret, spinner, stat, stepper, svg, toast, toastError,
  //   toggle, typedConfirm.
})(window.VX = window.VX || {});
