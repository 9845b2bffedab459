// A canned agent for looking at the pages in an ordinary browser: open index.html from its
// folder and the pages show a signed-in account with two volumes. The app never loads this file;
// index.html writes its tag only when there is no window.velx.
(function () {
  "use strict";
  if (window.velx) return;

  var volumes = [
    {
      id: 101, name: "projects", size_bytes: 214748364800, presentation_type: "smb",
      encryption: "service", appliance: { container: "velx-vol-101" }, resize: null,
      key_volume: false, compression: "zstd", compression_level: 3,
      writeback_profile: "balanced", reclaim: true, retention_days: 30,
    },
    {
      id: 102, name: "archive", size_bytes: 1099511627776, presentation_type: "iscsi",
      encryption: "customer", appliance: { container: "velx-vol-102" }, resize: null,
      key_volume: true, compression: "zstd", compression_level: 9,
      writeback_profile: "safe", reclaim: false, retention_days: 90,
    },
  ];
  var answers = {
    "agent.version": { version: "mock", os: "linux", arch: "amd64", socket: "/tmp/vellumix/agent.sock" },
    "auth.status": {
      signed_in: true, email: "ada@example.com", tenant: "Example Ltd", is_admin: false,
      api: "https://api.vellumix.example", token_id: "tok_mock", expires_at: "2030-01-01T00:00:00Z",
    },
    "events.subscribe": { subscribed: true },
    "volumes.list": volumes,
  };

  // Answers arrive a little later, as the program's do, and as copies the page may change.
  function later(value) {
    return new Promise(function (resolve) {
      setTimeout(function () { resolve(value === undefined ? null : JSON.parse(JSON.stringify(value))); }, 30);
    });
  }
  function none() { return later(null); }

  window.velx = Object.freeze({
    rpc: function (method) {
      return later(Object.prototype.hasOwnProperty.call(answers, method) ? answers[method] : null);
    },
    connect: function () { return later({ connected: true, started: false }); },
    info: function () {
      return later({
        version: "mock", product: "Vellumix", self_hosted: false, hostname: "mock-pc",
        socket: "/tmp/vellumix/agent.sock", enroll: "", os: "linux", key_dir: ".velx", command: "velx",
      });
    },
    version: none, openPath: none, revealPath: none, openURL: none, copy: none, keyInfo: none, copyKey: none,
    lanAddress: none, pickFolder: none, trayState: none, runInstaller: none, quit: none,
  });
})();
