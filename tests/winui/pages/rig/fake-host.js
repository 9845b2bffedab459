// The host side of the bridge for page tests. An init script defines window.__velxInvoke over an
// exposed binding; it returns at once, as the program's does. Every call is recorded with its
// arguments, answered from the test's table and settled through window.__velxSettle exactly as
// the program encodes answers: a value as JSON; an agent refusal as {code, message, status when
// not 0, data when present}; any other failure as a sentence.
"use strict";

// An agent refusal, as a test writes it in its answers.
class Refusal {
  constructor(code, message, status, data) {
    this.code = code;
    this.message = message;
    this.status = status || 0;
    this.data = data;
  }
}

// Any other failure: the page receives the sentence.
class Failure {
  constructor(sentence) {
    this.sentence = sentence;
  }
}

class FakeHost {
  // answers: call name -> a value, a Refusal, a Failure, or a function (args, call) giving one
  // (or a promise of one). rpc calls are looked up as "rpc <method>" first.
  constructor(page, answers) {
    this.page = page;
    this.answers = Object.assign({}, answers);
    this.calls = [];
    this.pending = new Set();
  }

  async install() {
    await this.page.exposeBinding("__velxHost", (source, id, name, argsJSON) => {
      const args = JSON.parse(argsJSON);
      const call = { id: id, name: name, args: args };
      this.calls.push(call);
      const done = this.answer(call).then((outcome) => this.settle(id, outcome));
      this.pending.add(done);
      done.finally(() => this.pending.delete(done));
    });
    await this.page.addInitScript(() => {
      window.__velxInvoke = function (id, name, argsJSON) {
        window.__velxHost(id, name, argsJSON);
      };
    });
  }

  async answer(call) {
    const key = call.name === "rpc" && ("rpc " + call.args[0]) in this.answers ? "rpc " + call.args[0] : call.name;
    if (!(key in this.answers)) return new Failure(call.name + ": no answer in this test");
    const a = this.answers[key];
    try {
      return typeof a === "function" ? await a(call.args, call) : a;
    } catch (e) {
      return new Failure(String(e && e.message || e));
    }
  }

  // The script that answers call id, as the program writes it.
  static settleScript(id, outcome) {
    if (outcome instanceof Refusal) {
      const obj = { code: outcome.code, message: outcome.message };
      if (outcome.status) obj.status = outcome.status;
      if (outcome.data !== undefined) obj.data = outcome.data;
      return "window.__velxSettle(" + id + ",false," + JSON.stringify(obj) + ")";
    }
    if (outcome instanceof Failure) {
      return "window.__velxSettle(" + id + ",false," + JSON.stringify(outcome.sentence) + ")";
    }
    const json = JSON.stringify(outcome === undefined ? null : outcome);
    return "window.__velxSettle(" + id + ",true," + json + ")";
  }

  settle(id, outcome) {
    return this.page.evaluate(FakeHost.settleScript(id, outcome)).catch(() => {
      // The page went away first.
    });
  }

  // Sends the page an event; a payload that is absent arrives as null.
  emit(name, payload) {
    const json = payload === undefined ? "null" : JSON.stringify(payload);
    return this.page.evaluate("window.__velxEmit(" + JSON.stringify(name) + "," + json + ")");
  }

  // The recorded calls of one name.
  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // Waits until every answer so far has been settled.
  async idle() {
    while (this.pending.size) await Promise.all([...this.pending]);
  }
}

module.exports = { FakeHost, Refusal, Failure };
