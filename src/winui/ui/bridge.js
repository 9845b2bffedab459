// The page's way to the Vellumix program. Every window.velx call hands (id, name, arguments as
// JSON) to the host function window.__velxInvoke, which returns at once; the host answers later
// with window.__velxSettle(id, ok, value) and sends events with window.__velxEmit(name, payload),
// which hands them to the page's window.velxEvent.
(function () {
  "use strict";
  if (window.velx) return;

  var notConnected = "The window is not connected to the Vellumix program yet. Try again.";
  var counter = 0;
  var waiting = new Map(); // id -> {resolve, reject}

  function call(name, args) {
    return new Promise(function (resolve, reject) {
      counter += 1;
      var id = counter;
      waiting.set(id, { resolve: resolve, reject: reject });
      try {
        if (typeof window.__velxInvoke !== "function") throw new Error(notConnected);
        window.__velxInvoke(id, name, JSON.stringify(args));
      } catch (e) {
        waiting.delete(id);
        reject(e != null && e.message != null ? String(e.message) : String(e));
      }
    });
  }

  function text(v) {
    return v == null ? "" : String(v);
  }

  window.__velxSettle = function (id, ok, value) {
    var w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    if (ok) w.resolve(value);
    else w.reject(value);
  };

  window.__velxEmit = function (name, payload) {
    if (typeof window.velxEvent !== "function") return;
    try {
      window.velxEvent(name, payload);
    } catch (e) {
      // A failing handler must not stop the events after it.
    }
  };

  window.velx = Object.freeze({
    rpc: function (method, params, timeoutSeconds) {
      return call("rpc", [text(method), params || {}, Number(timeoutSeconds) || 60]);
    },
    connect: function () { return call("connect", []); },
    openPath: function (path) { return call("openPath", [text(path)]); },
    revealPath: function (path) { return call("revealPath", [text(path)]); },
    openURL: function (url) { return call("openURL", [text(url)]); },
    copy: function (value) { return call("copy", [text(value)]); },
    version: function () { return call("version", []); },
    info: function () { return call("info", []); },
    keyInfo: function (owner) { return call("keyInfo", [text(owner)]); },
    copyKey: function (owner) { return call("copyKey", [text(owner)]); },
    lanAddress: function () { return call("lanAddress", []); },
    pickFolder: function () { return call("pickFolder", []); },
    trayState: function (state) { return call("trayState", [state == null ? {} : state]); },
    runInstaller: function (path) { return call("runInstaller", [text(path)]); },
    quit: function () { return call("quit", []); },
  });
})();
