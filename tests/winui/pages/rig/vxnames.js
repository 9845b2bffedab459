// What each page script takes from the shared VX and what it adds to it, read from its text:
// it adds every name it assigns (VX.name = ...) and every board it sets (VX.boards.name = ...);
// it takes every other VX.name it reads. Line comments are left out, so a comment that
// mentions VX.name is not a use. Also reads the two comments a script states them in.
"use strict";

const NAME = "[A-Za-z_$][\\w$]*";

function code(text) {
  return text.split("\n").map((line) => line.replace(/(^|\s)\/\/.*$/, "$1")).join("\n");
}

function byName(a, b) {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  return x < y ? -1 : x > y ? 1 : a < b ? -1 : a > b ? 1 : 0;
}

function namesOf(text) {
  const body = code(text);
  const adds = new Set();
  for (const m of body.matchAll(new RegExp("\\bVX\\.(" + NAME + ")\\s*=(?!=)", "g"))) adds.add(m[1]);
  for (const m of body.matchAll(new RegExp("\\bVX\\.boards\\.(" + NAME + ")\\s*=(?!=)", "g"))) {
    adds.add("boards." + m[1]);
  }
  const takes = new Set();
  for (const m of body.matchAll(new RegExp("\\bVX\\.(" + NAME + ")", "g"))) {
    if (!adds.has(m[1])) takes.add(m[1]);
  }
  return { takes: [...takes].sort(byName), adds: [...adds].sort(byName) };
}

// The names a script's comment "// <label>: a, b, c." gives, continued on lines that start with
// "//   "; null when the script has no such comment.
function statedNames(text, label) {
  const lines = text.split("\n");
  const at = lines.findIndex((l) => l.trim().startsWith("// " + label + ":"));
  if (at < 0) return null;
  let said = lines[at].trim().slice(("// " + label + ":").length);
  for (let i = at + 1; i < lines.length && /^\s*\/\/ {3}\S/.test(lines[i]); i++) {
    said += " " + lines[i].trim().slice(2).trim();
  }
  said = said.trim().replace(/\.$/, "");
  return said === "nothing" ? [] : said.split(",").map((s) => s.trim());
}

// The comment that states names, wrapped at width columns with indent in front of each line.
function statement(label, names, indent, width) {
  const words = (names.length ? names.join(", ") : "nothing") + ".";
  const out = [];
  let line = indent + "// " + label + ":";
  for (const word of words.split(" ")) {
    if (line.length + 1 + word.length > width) {
      out.push(line);
      line = indent + "//  ";
    }
    line += " " + word;
  }
  out.push(line);
  return out.join("\n");
}

module.exports = { namesOf, statedNames, statement };
