// New volume: the wide dialog that names, sizes and shapes a volume, checks that this computer
// can run one more appliance, creates the volume and ends with it started (and for SMB mounted)
// with no second click; and the add-a-store form it shares with the Storage board, which tests
// an S3 bucket before it is saved.
// Takes from VX: asDict, asList, btn, build, busy, capacityBytes, card, choice, compressionPicker, confirm,
//   deployAndMount, errText, get, GIB, h, homeStore, input, modal, note, num, refresh, render, rpc, run,
//   select, st, stepper, str, toast, toastError, toggle, usedBytes, writebackPicker.
(function (VX) {
  "use strict";

  var h = VX.h;

  var DEFAULT_REGION = "us-east-1";
  var SHARES = [
    ["smb", "SMB", "A drive letter in Explorer, recommended"],
    ["nfs", "NFS", "Served to your network"],
    ["iscsi", "iSCSI", "Served to your network"],
  ];

  function build() { return VX.asDict(VX.build); }

  // Stores.

  VX.providers = [["aws", "Amazon S3"], ["minio", "Your own S3-compatible store"], ["other", "Other S3-compatible"]];

  VX.providerName = function (value) {
    var p = VX.providers.filter(function (pair) { return pair[0] === value; })[0];
    return p ? p[1] : "S3-compatible";
  };

  VX.regionalEndpoint = function (region) {
    return "https://s3." + VX.str(region).trim() + "." + VX.str(build().providerDomain);
  };

  VX.newStoreModel = function () {
    return { name: "", provider: "aws", endpoint: VX.regionalEndpoint(DEFAULT_REGION), region: DEFAULT_REGION,
      bucket: "", accessKey: "", secretKey: "", probe: null, error: "" };
  };

  // The setup guide lives on the control plane this PC is signed in to, else on the hosted one.
  VX.storeGuideURL = function () {
    var auth = VX.asDict(VX.st.auth);
    var base = VX.str(auth.api || auth.control_plane).trim() || VX.str(build().apiBase);
    return base.replace(/\/+$/, "") + "/dashboard/stores/aws-guide";
  };

  function storeRequest(model) {
    return { name: model.name, provider: model.provider, endpoint_url: VX.str(model.endpoint).trim(),
      region: VX.str(model.region).trim(), bucket: VX.str(model.bucket).trim(), access_key: model.accessKey,
      secret_key: model.secretKey };
  }

  function checkLine(c) {
    if (c === null || typeof c !== "object" || Array.isArray(c)) return VX.str(c);
    var name = VX.str(c.name) || VX.str(c.check);
    var result = VX.str(c.result) || VX.str(c.state);
    return name + ": " + result + (c.detail != null && VX.str(c.detail) !== "" ? " -- " + VX.str(c.detail) : "");
  }

  function probeResult(probe) {
    if (!probe) return null;
    var state = VX.str(probe.state);
    return h("div.probe",
      h("p.set-line", "Test: ", h("span." + (state === "verified" ? "ok-text" : "warn-text"), state)),
      VX.asList(probe.checks).map(function (c) { return h("p.set-line.small.mono", checkLine(c)); }));
  }

  function grid(label, field) {
    return [h("span.field-label", label), field];
  }

  VX.addStoreForm = function (model, fk, redraw, onCancel, onSaved) {
    var aws = function () { return model.provider === "aws"; };
    var endpoint = VX.input({ mono: true, value: model.endpoint, placeholder: "https://…", fk: fk + "-endpoint",
      label: "Endpoint", oninput: function (v) { model.endpoint = v; } });
    var region = VX.input({ value: model.region, placeholder: "us-east-1", width: 200, fk: fk + "-region", label: "Region",
      oninput: function (v) {
        model.region = v;
        if (!aws()) return;
        model.endpoint = VX.regionalEndpoint(v);
        endpoint.value = model.endpoint;
      } });
    var provider = VX.select({ value: model.provider, options: VX.providers, fk: fk + "-provider",
      onchange: function (v) {
        model.provider = v;
        if (aws()) model.endpoint = VX.regionalEndpoint(model.region);
        redraw();
      } });
    provider.style.width = "260px";
    provider.setAttribute("aria-label", "Provider");
    var fail = function (text) {
      model.error = text;
      redraw();
    };
    var test = function () {
      var req = storeRequest(model);
      if (!req.bucket || !req.endpoint_url) return fail("The bucket and the endpoint are needed to test.");
      model.error = "";
      var running = VX.run("stores.probe", req, { timeout: 180 }).then(function (r) {
        if (r !== undefined) model.probe = VX.asDict(r);
        redraw();
      });
      redraw();
      return running;
    };
    var save = function () {
      var req = storeRequest(model);
      if (!VX.str(req.name).trim() || !req.bucket || !req.endpoint_url) {
        return fail("A name, the bucket and the endpoint are needed.");
      }
      model.error = "";
      var running = VX.run("stores.create", req, { timeout: 180,
        done: "Store " + req.name + " saved; choose it when you create a volume." }).then(function (r) {
        if (r === undefined) return redraw();
        return onSaved(VX.num(VX.asDict(r).id));
      });
      redraw();
      return running;
    };
    var busy = VX.busy();
    return VX.card(
      h("div.row", h("h2", "Add a store"), h("span.grow"),
        VX.btn("Amazon S3 setup guide", function () {
          return window.velx.openURL(VX.storeGuideURL()).catch(VX.toastError);
        }, { size: "sm", title: "Bucket type, ownership, versioning, Object Lock, encryption and the two identities, step by step" })),
      VX.note("An Amazon S3 bucket or any S3-compatible object store. The bucket should have versioning and Object Lock " +
        "on: that is what keeps history safe from deletion. Test connection checks it before anything is saved."),
      h("div.form-grid",
        grid("Name", VX.input({ value: model.name, placeholder: "my-aws", fk: fk + "-name", label: "Name",
          oninput: function (v) { model.name = v; } })),
        grid("Provider", provider),
        grid("Region", region),
        grid("Endpoint", endpoint),
        grid("Bucket", VX.input({ value: model.bucket, placeholder: "my-vellumix-bucket", fk: fk + "-bucket", label: "Bucket",
          oninput: function (v) { model.bucket = v; } })),
        grid("Access key", VX.input({ mono: true, value: model.accessKey, fk: fk + "-access", label: "Access key",
          oninput: function (v) { model.accessKey = v; } })),
        grid("Secret key", VX.input({ type: "password", value: model.secretKey, fk: fk + "-secret", label: "Secret key",
          oninput: function (v) { model.secretKey = v; } }))),
      probeResult(model.probe),
      model.error ? h("p.alert", { role: "alert" }, model.error) : null,
      h("div.row", VX.btn("Cancel", function () { onCancel(); }), h("span.grow"),
        VX.btn("Test connection", test, { disabled: busy }),
        VX.btn("Save store", save, { kind: "primary", disabled: busy })));
  };

  // New volume.

  // The whole GB left on the plan (never below 0).
  function freeGB() {
    return Math.max(0, Math.floor((VX.capacityBytes() - VX.usedBytes()) / VX.GIB));
  }

  function newForm() {
    return { name: "", size: 10, share: "smb", encrypt: true, acknowledged: false, mountHere: true, store: 0,
      retention: 30, comp: { compression: "zstd", level: 3 },
      wb: { profile: "", quiet: 15, idle: 5, minutes: 10 }, error: "", creating: false };
  }

  // What volumes.create is sent: the choices that differ from the defaults only.
  VX.newVolumeRequest = function (form) {
    var req = { name: VX.str(form.name).trim(), size_bytes: form.size * VX.GIB, presentation_type: form.share,
      retention_days: form.retention };
    if (form.encrypt) req.encryption = "customer";
    if (VX.num(form.store) !== 0) req.storage_target_id = VX.num(form.store);
    var c = form.comp;
    if (c.compression !== "zstd" || c.level !== 3) {
      req.compression = c.compression;
      if (c.compression !== "off") req.compression_level = c.level;
    }
    if (["vm", "files", "database"].indexOf(form.wb.profile) >= 0) req.writeback_profile = form.wb.profile;
    return req;
  };

  function keyText() {
    return "~/" + (VX.str(VX.st.keyDir) || ".velx") + "/velx-<name>.key";
  }

  function create(form, handle) {
    if (form.creating) return Promise.resolve();
    var name = VX.str(form.name).trim();
    var free = freeGB();
    var refuse = function (text) {
      form.error = text;
      handle.render();
      return Promise.resolve();
    };
    if (!name) return refuse("Give the volume a name.");
    if (form.size > Math.max(1, free)) return refuse("Only " + free + " GB are left on your plan.");
    form.creating = true;
    form.error = "";
    handle.render();
    var req = VX.newVolumeRequest(form);
    return VX.get("hw.status", { need_bytes: req.size_bytes }, 30).then(function (hw) {
      // A computer without room for another appliance refuses here; a failed check lets it go on.
      if (hw !== undefined && VX.asDict(hw).can_create !== true) {
        form.error = VX.str(VX.asDict(VX.asDict(hw).refusal).message) || "This PC has no room for another appliance.";
        return;
      }
      return VX.rpc("volumes.create", req, 300).then(function (r) {
        var id = VX.num(VX.asDict(r).id);
        VX.toast("Created " + name);
        handle.close(true);
        return VX.refresh().then(function () {
          VX.st.selectedVolume = id;
          VX.render({});
          if (form.share === "smb" && !form.mountHere) return;
          return VX.deployAndMount(id, name, { created: true, proto: form.share });
        });
      }, function (e) {
        form.error = VX.errText(e);
      });
    }).then(function () {
      form.creating = false;
      if (form.error) handle.render();
    });
  }

  function addStore(form, handle) {
    var model = VX.newStoreModel();
    var dialog = VX.modal(function (inner) {
      return VX.addStoreForm(model, "nv-store-form", inner.render, function () { inner.close(null); }, function (id) {
        return VX.refresh().then(function () {
          form.store = id;
          inner.close(id);
          handle.render();
        });
      });
    }, { wide: true });
    return dialog.promise;
  }

  function encryptChanged(form, handle, on) {
    form.encrypt = on;
    handle.render();
    if (!on || form.acknowledged) return Promise.resolve();
    return VX.confirm("Encrypt with a key only you hold?", "The key file is created on this PC when the volume first " +
      "starts (" + keyText() + "). Vellumix never sees it. If the file is lost, nobody can read the data -- back it up.",
    { verb: "I understand, encrypt it" }).then(function (yes) {
      if (yes) form.acknowledged = true;
      else form.encrypt = false;
      handle.render();
    });
  }

  function sizeBlock(form) {
    var free = freeGB();
    var max = Math.max(2, free);
    var figure = h("span.size-figure", form.size + " GB");
    var slider = h("input.slider", { type: "range", min: 1, max: max, step: 1, value: Math.min(form.size, max),
      "aria-label": "Size in GB", dataset: { fk: "nv-size" } });
    slider.addEventListener("input", function () {
      form.size = Math.round(Number(slider.value));
      figure.textContent = form.size + " GB";
    });
    var under;
    if (VX.capacityBytes() === 0) under = h("p.small.muted", "Loading your plan…");
    else if ((VX.capacityBytes() - VX.usedBytes()) / VX.GIB < 1) {
      under = h("p.small.error", "Your plan is fully allocated; resize or delete a volume first.");
    } else under = h("p.small.muted", free + " GB left on your plan. History is kept inside this space.");
    return h("div.nv-field", h("div.row", h("b", "Size"), h("span.grow"), figure), slider, under);
  }

  function storeOptions() {
    var options = [["0", VX.homeStore()]];
    VX.asList(VX.st.stores).forEach(function (s) {
      s = VX.asDict(s);
      var state = VX.str(s.state);
      options.push([VX.str(VX.num(s.id)), "Your store " + VX.str(s.name) + " — " + VX.providerName(VX.str(s.provider)) +
        " / " + VX.str(s.bucket) + (state && state !== "verified" ? " (" + state + ")" : "")]);
    });
    return options;
  }

  function dialogView(form, handle) {
    var render = function () { handle.render(); };
    var store = VX.select({ value: VX.str(form.store), options: storeOptions(), fk: "nv-store",
      onchange: function (v) { form.store = VX.num(v); } });
    store.setAttribute("aria-label", "Where the blocks live");
    return [
      h("h2.dlg-heading", "New volume"),
      h("p.dlg-body", "It appears in Explorer as soon as it's created."),
      h("label.nv-field", h("b", "Name"), VX.input({ value: form.name, placeholder: "Documents", fk: "nv-name", label: "Name",
        oninput: function (v) { form.name = v; }, onenter: function () { create(form, handle); } })),
      sizeBlock(form),
      h("div.nv-field", h("b", "Share"), h("div.picks", SHARES.map(function (s) {
        return VX.choice(form.share === s[0], s[1], s[2], function () { form.share = s[0]; render(); });
      }))),
      h("div.nv-field", h("b", "Where the blocks live"), h("div.row", store,
        VX.btn("Add a store…", function () { addStore(form, handle); }, { size: "sm" }))),
      h("div.nv-field", h("b", "Upload compression"), VX.compressionPicker(form.comp, "nv-comp", render)),
      h("div.nv-field", h("b", "Upload timing"), VX.writebackPicker(form.wb, "nv-wb", render, true)),
      h("div.nv-field", h("b", "Keep daily checkpoints and snapshots"),
        VX.stepper({ after: "days", min: 7, max: 60, value: form.retention, fk: "nv-retention",
          onchange: function (n) { form.retention = n; } })),
      form.share === "smb" ? VX.toggle({ checked: form.mountHere, label: "Mount on this PC (a drive letter in Explorer)",
        fk: "nv-mount", onchange: function (on) { form.mountHere = on; } }) : null,
      h("div.tinted",
        VX.toggle({ checked: form.encrypt, label: h("b", "Encrypt with a key only I hold"), fk: "nv-encrypt",
          onchange: function (on) { encryptChanged(form, handle, on); } }),
        form.encrypt ? h("p.small.error", "The key file is created on this PC at " + keyText() + " when the volume " +
          "first starts. Vellumix never sees it. If it's lost, the data can't be read.") :
          h("p.small", "The vault stores the volume with its own key.")),
      form.error ? h("p.alert", { role: "alert" }, form.error) : null,
      h("div.dlg-actions",
        VX.btn("Cancel", function () { handle.close(null); }, { size: "lg" }),
        VX.btn(form.creating ? "Creating…" : "Create volume", function () { create(form, handle); },
          { kind: "primary", size: "lg", disabled: form.creating || VX.busy() })),
    ];
  }

  VX.newVolume = function () {
    var form = newForm();
    var m = VX.modal(function (handle) { return dialogView(form, handle); }, { wide: true });
    return m.promise;
  };

  // Adds to VX: addStoreForm, newStoreModel, newVolume, newVolumeRequest, providerName, providers,
  //   regionalEndpoint, storeGuideURL.
})(window.VX = window.VX || {});
