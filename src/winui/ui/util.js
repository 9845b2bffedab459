// The pages' shared readers of the agent's values, and the formats of sizes, durations, dates
// and restore-point counts. Only defines functions: nothing here touches the document.
// Takes from VX: nothing.
(function (VX) {
  "use strict";

  VX.GIB = 1073741824;
  var MIB = 1048576;

  // Readers: each takes any value and never throws.

  VX.asDict = function (v) {
    return v !== null && typeof v === "object" && !Array.isArray(v) ? v : {};
  };

  VX.asList = function (v) {
    return Array.isArray(v) ? v : [];
  };

  VX.isEmpty = function (o) {
    return o == null || (typeof o === "object" && Object.keys(o).length === 0);
  };

  VX.str = function (v) {
    if (v == null) return "";
    if (typeof v === "string") return v;
    if (typeof v === "object") {
      try {
        var json = JSON.stringify(v);
        return typeof json === "string" ? json : "";
      } catch (e) {
        return "";
      }
    }
    return String(v);
  };

  // A finite number cut toward zero (never -0).
  function whole(n) {
    return isFinite(n) ? Math.trunc(n) || 0 : 0;
  }

  VX.num = function (v) {
    if (typeof v === "number") return whole(v);
    if (typeof v === "boolean") return v ? 1 : 0;
    if (typeof v === "string" && v.trim() !== "") return whole(Number(v));
    return 0;
  };

  VX.optNum = function (v) {
    return typeof v === "number" && isFinite(v) ? Math.trunc(v) || 0 : null;
  };

  // Text from outside with its bidirectional controls written out ("\\u202e"), so a name or an
  // address draws in the order of its characters and cannot turn the text around it.
  VX.bidiSafe = function (v) {
    return VX.str(v).replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, function (c) {
      return "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0");
    });
  };

  // An enrolment link read as the agent reads it, so that what the consent names is what the
  // agent uses: the host "enroll", then the query's pairs (up to any "#"), refused where it could
  // be read two ways: a ";", a key written with an escape or given twice, an escape that is
  // malformed or not UTF-8 text. Gives { code, api, ca } or { error } with the agent's sentence.
  VX.readEnrolLink = function (link) {
    var m = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)[^?#]*(?:\?([^#]*))?/i.exec(VX.str(link));
    if (!m || m[1] !== "enroll") return { error: "that is not an enrolment link" };
    var ambiguous = function (why) {
      return { error: "that enrolment link is ambiguous (" + why + "): ask for a new one" };
    };
    var values = {};
    var pairs = (m[2] || "").split("&");
    for (var i = 0; i < pairs.length; i++) {
      var pair = pairs[i];
      if (pair === "") continue;
      if (pair.indexOf(";") >= 0) return ambiguous("it holds a \";\"");
      var eq = pair.indexOf("=");
      var key = eq < 0 ? pair : pair.slice(0, eq);
      if (/[%+]/.test(key)) return ambiguous("a key is escaped");
      var value = "";
      try {
        value = eq < 0 ? "" : decodeURIComponent(pair.slice(eq + 1).replace(/\+/g, " "));
      } catch (e) {
        return ambiguous("an escape is malformed");
      }
      if (Object.prototype.hasOwnProperty.call(values, key)) return ambiguous("a key is given twice");
      values[key] = value;
    }
    var field = function (k) {
      return Object.prototype.hasOwnProperty.call(values, k) ? values[k] : "";
    };
    return { code: field("code"), api: field("api"), ca: field("ca") };
  };

  // The resets of what a board keeps of the account signed in, run by the page's state when the
  // sign-in changes.
  var signInResets = [];
  VX.onSignInChange = function (reset) { signInResets.push(reset); };
  VX.signInChanged = function () { signInResets.forEach(function (reset) { reset(); }); };

  VX.plural = function (n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  };

  VX.sleep = function (ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  };

  // Sizes.

  function gigs(b, tera, giga) {
    var g = VX.num(b) / VX.GIB;
    if (g >= 1024) return (g / 1024).toFixed(1) + " " + tera;
    if (Number.isInteger(g)) return g + " " + giga;
    return g.toFixed(1) + " " + giga;
  }

  VX.gb = function (b) { return gigs(b, "TB", "GB"); };
  VX.gib = function (b) { return gigs(b, "TiB", "GiB"); };

  VX.gibPlaces = function (b, places) {
    return (VX.num(b) / VX.GIB).toFixed(places) + " GiB";
  };

  VX.ratio = function (v) {
    if (typeof v !== "number" || !isFinite(v)) return VX.str(v);
    return Number.isInteger(v) ? v.toFixed(1) : String(v);
  };

  VX.sizeLabel = function (b) {
    var n = VX.num(b);
    if (n < MIB) return (n / 1000).toFixed(1) + " kB";
    if (n < VX.GIB) return (n / 1000000).toFixed(1) + " MB";
    return VX.gib(n);
  };

  VX.money = function (v) {
    var n = typeof v === "number" ? v : Number(VX.str(v));
    return (isFinite(n) ? n : 0).toFixed(2);
  };

  // Stored bytes and rates: GB with one decimal, else whole MB, else whole KB (at least 1).
  function scaled(n, per) {
    if (n >= VX.GIB) return (n / VX.GIB).toFixed(1) + " GB" + per;
    if (n >= MIB) return Math.trunc((n + 524288) / MIB) + " MB" + per;
    return Math.max(1, Math.trunc((n + 512) / 1024)) + " KB" + per;
  }

  VX.stored = function (v) {
    if (v == null) return "not measured";
    var n = VX.num(v);
    return n === 0 ? "nothing" : scaled(n, "");
  };

  VX.rate = function (v) {
    if (v == null) return "not measured";
    var n = VX.num(v);
    return n === 0 ? "idle" : scaled(n, "/s");
  };

  // Durations.

  VX.duration = function (v) {
    if (v == null) return "unknown";
    var s = VX.num(v);
    if (s <= 0) return "0s";
    if (s < 60) return s + "s";
    if (s < 3600) {
      var rest = s % 60;
      return Math.trunc(s / 60) + "m" + (rest ? " " + rest + "s" : "");
    }
    var minutes = Math.trunc((s % 3600) / 60);
    return Math.trunc(s / 3600) + "h" + (minutes ? " " + minutes + "m" : "");
  };

  VX.secs = function (n) {
    var s = VX.num(n);
    if (s < 90) return s + " s";
    if (s < 5400) return Math.trunc((s + 30) / 60) + " min";
    return (s / 3600).toFixed(1) + " h";
  };

  // Dates. The control plane speaks UTC, with or without a zone.

  var MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  var DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  VX.parseDate = function (t) {
    if (Object.prototype.toString.call(t) === "[object Date]") return isNaN(t.getTime()) ? null : t;
    var text = VX.str(t).trim();
    if (text === "") return null;
    if (text.indexOf(" ") >= 0 && text.indexOf("T") < 0) text = text.replace(" ", "T");
    text = text.replace(/(:\d\d\.\d{3})\d+/, "$1");
    if (/^\d{4}-\d\d-\d\d$/.test(text)) text += "T00:00:00";
    var zone = /([+-])(\d\d):?(\d\d)$/.exec(text);
    if (zone && /T.*[+-]\d\d:?\d\d$/.test(text)) {
      text = text.slice(0, zone.index) + zone[1] + zone[2] + ":" + zone[3];
    } else if (!/[zZ]$/.test(text)) {
      text += "Z";
    }
    var d = new Date(text);
    return isNaN(d.getTime()) ? null : d;
  };

  function monthDay(d) {
    var s = MONTHS[d.getMonth()] + " " + d.getDate();
    return d.getFullYear() === new Date().getFullYear() ? s : s + ", " + d.getFullYear();
  }

  VX.shortDate = function (t) {
    var d = VX.parseDate(t);
    return d ? monthDay(d) : VX.str(t);
  };

  VX.longDate = function (t) {
    var d = VX.parseDate(t);
    if (!d) return VX.str(t);
    return DAYS[d.getDay()] + ", " + monthDay(d) + " · " +
      [d.getHours(), d.getMinutes(), d.getSeconds()].map(two).join(":");
  };

  VX.localDate = function (t) {
    var d = VX.parseDate(t);
    if (!d) return VX.str(t);
    return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  };

  VX.ago = function (t) {
    var d = VX.parseDate(t);
    if (!d) return VX.str(t);
    var s = (Date.now() - d.getTime()) / 1000;
    if (s < 60) return "just now";
    if (s < 3600) return Math.trunc(s / 60) + " min ago";
    if (s < 172800) return Math.trunc(s / 3600) + " h ago";
    return VX.localDate(d);
  };

  VX.isoSeconds = function (d) {
    return d.toISOString().replace(/\.\d+Z$/, "Z");
  };

  VX.toLocalInput = function (d) {
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + "T" +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  };

  // Restore points: a point whose kept is false is held only by the hub's write lock.

  VX.pointsKept = function (l) {
    return VX.asList(l).filter(function (p) { return VX.asDict(p).kept !== false; });
  };

  VX.pointsProtected = function (l) {
    return VX.asList(l).filter(function (p) { return VX.asDict(p).kept === false; });
  };

  VX.pointsCountText = function (l) {
    var text = VX.pointsKept(l).length.toLocaleString("en-US") + " kept by the policy";
    var held = VX.pointsProtected(l);
    if (held.length === 0) return text;
    text += " · " + held.length.toLocaleString("en-US") + " protected";
    var latest = "";
    held.forEach(function (p) {
      var until = VX.str(VX.asDict(p).protected_until);
      if (until > latest) latest = until;
    });
    return latest ? text + " until " + VX.shortDate(latest) : text;
  };

  VX.protectedLabel = function (p) {
    var until = VX.asDict(p).protected_until;
    var label = "protected, will be removed";
    return until == null || until === "" ? label : label + " " + VX.shortDate(until);
  };

  // Adds to VX: ago, asDict, asList, bidiSafe, duration, gb, GIB, gib, gibPlaces, isEmpty, isoSeconds,
  //   localDate, longDate, money, num, onSignInChange, optNum, parseDate, plural, pointsCountText,
  //   pointsKept, pointsProtected, protectedLabel, rate, ratio, readEnrolLink, secs, shortDate,
  //   signInChanged, sizeLabel, sleep, stored, str, toLocalInput.
})(window.VX = window.VX || {});
