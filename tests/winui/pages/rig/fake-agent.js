// The agent behind the fake host's rpc, scripted per method: an answer, a Refusal {code, message,
// status, data}, a Failure (the sentence a failing bridge gives), after(ms, answer) for an answer
// that comes later, or a function (params, call) giving any of these or a promise of one. Every
// call is recorded with its method, params and limit; a method the test did not script fails the
// test by name. Events go to the page through the host.
"use strict";
const { Refusal, Failure } = require("./fake-host");

class Later {
  constructor(ms, answer) {
    this.ms = ms;
    this.answer = answer;
  }
}

// An answer given ms milliseconds (real time) after the call.
function after(ms, answer) {
  return new Later(ms, answer);
}

class FakeAgent {
  constructor(script) {
    this.script = Object.assign({}, script);
    this.calls = [];
    this.unscripted = [];
    this.host = null;
  }

  // Scripts (or scripts again) some methods.
  set(script) {
    Object.assign(this.script, script);
  }

  // The fake host's rpc: args are [method, params, limit].
  async rpc(args) {
    const [method, params, limit] = args;
    const call = { method: method, params: params, limit: limit };
    this.calls.push(call);
    if (!Object.prototype.hasOwnProperty.call(this.script, method)) {
      this.unscripted.push(method);
      return new Failure(method + ": not scripted in this test");
    }
    let a = this.script[method];
    if (typeof a === "function") a = await a(params, call);
    while (a instanceof Later) {
      const later = a;
      await new Promise((resolve) => setTimeout(resolve, later.ms));
      a = typeof later.answer === "function" ? await later.answer(params, call) : later.answer;
    }
    return a;
  }

  // The recorded calls of one method, or of every method when none is named.
  callsOf(method) {
    return method === undefined ? this.calls : this.calls.filter((c) => c.method === method);
  }

  // An agent event, as the host hands it to the page.
  emit(name, payload) {
    return this.host.emit(name, payload);
  }
}

module.exports = { FakeAgent, Refusal, Failure, after };
