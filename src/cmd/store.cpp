/*
 * Builds the `store` command group and carries out its list, probe, add, show and delete
 * subcommands as requests under /v1/stores. A subcommand's callback hands its arguments to a run
 * function, which checks them, sends one request through the client from a.api() and prints the
 * answer through the app's printer or straight to a.out. probe and add share the bucket flags:
 * bind ties them to a storeFlags, check tests them once parsed, and body turns them into the
 * request. Keys from the environment are picked up in body, so they pass into the request without
 * being stored in the flags.
 */
#include "cmd/store.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/format.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

// The flag's value, else the environment variable's, else "".
std::string orEnv(const std::string& value, const char* variable) {
  // An empty flag counts as not given, so `--access-key ""` still takes the environment's value.
  if (!value.empty()) return value;
  const char* env = std::getenv(variable);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return env == nullptr ? std::string() : std::string(env);
}

std::string storePath(const std::string& id) { return "/v1/stores/" + seg(id); }

// The two keys are not among the values passed on, so a key missing from both flag and environment
// goes into the body as an empty string.
void check(const storeFlags& f, bool nameRequired) {
  checkStore(f.name, f.provider, f.endpoint, f.bucket, nameRequired, f.region);
}

void runList(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const base::Json answer = client->Get("/v1/stores");
  std::vector<output::Row> rows;
  for (const base::Json& element : asList(answer)) {
    rows.push_back({displayText(element, "id"), displayText(element, "name"),
                    displayText(element, "provider"), displayText(element, "bucket"),
                    displayText(element, "state"), displayText(element, "volumes")});
  }
  const output::Printer& printer = printerOf(a);
  // The notice replaces an empty table only; the other formats still go through PrintTable, so a
  // script gets its usual output for an empty list.
  if (rows.empty() && printer.Format == output::kTable) {
    printer.Notice("no stores registered; see `velx store add --help`");
    return;
  }
  printer.PrintTable({"id", "name", "provider", "bucket", "state", "volumes"}, rows, answer);
}

void runProbe(app& a, const storeFlags& f) {
  // probe is bound without --name, so the name is empty here and must not be required.
  check(f, false);
  std::shared_ptr<velx::api::Client> client = a.api();
  printProbe(a, client->Post("/v1/stores/probe", f.body()));
}

void runAdd(app& a, const storeFlags& f) {
  std::shared_ptr<velx::api::Client> client = a.api();
  // Tested ahead of check, so a missing name is reported with this message and code 2 whatever the
  // other flags hold.
  if (f.name.empty()) throw exitError(2, "--name is required");
  check(f, true);
  base::Json body = f.body();
  // body leaves the name out because probe sends the same members without one; add has to put it
  // in itself.
  body["name"] = f.name;
  const base::Json answer = client->Post("/v1/stores", body);
  printerOf(a).Done(answer, "registered store %s (id %s, state %s)", displayText(answer, "name"),
                    displayText(answer, "id"), displayText(answer, "state"));
}

void runShow(app& a, const std::string& id) {
  checkID("velx store show", id);
  std::shared_ptr<velx::api::Client> client = a.api();
  const base::Json answer = asMap(client->Get(storePath(id)));
  std::vector<output::Pair> rows;
  for (output::Pair& row :
       kvFromMap(answer, {"id", "name", "provider", "endpoint_url", "bucket", "region", "state",
                          "features", "created_at"})) {
    // These members stay out of the rows. The policy gets its own block below in table format; the
    // other two are passed on only inside the answer given to PrintKV.
    if (row.first == "env_file" || row.first == "policy_json" || row.first == "minio_setup_script") {
      continue;
    }
    rows.push_back(std::move(row));
  }
  const output::Printer& printer = printerOf(a);
  printer.PrintKV(rows, answer);
  const std::string policy = displayText(answer, "policy_json");
  // Table format only: text after the JSON would break a pipe such as `-o json | jq -r
  // .policy_json`. An absent policy leaves out the heading too.
  if (printer.Format == output::kTable && !policy.empty()) {
    output::WriteChecked(*a.out, "\n# IAM policy for the bucket:\n" + policy + "\n");
  }
}

void runDelete(app& a, const std::string& id) {
  std::shared_ptr<velx::api::Client> client = a.api();
  checkID("velx store delete", id);
  // No result is looked at, so only an exception from confirm can keep the request below from
  // being sent.
  a.confirm(base::Sprintf(
      "Forget store %s? Velx stops using it; the bucket and its contents are untouched.", id));
  const base::Json answer = client->Delete(storePath(id));
  printerOf(a).Done(answer, "deleted store %s", id);
}

constexpr const char* kProbeExample =
    "  export VELX_STORE_ACCESS_KEY=AKIA... VELX_STORE_SECRET_KEY=...\n"
    "  velx store probe --provider aws --endpoint https://s3.eu-central-1.amazonaws.com \\\n"
    "      --bucket acme-backups --region eu-central-1";
constexpr const char* kAddExample =
    "  export VELX_STORE_ACCESS_KEY=AKIA... VELX_STORE_SECRET_KEY=...\n"
    "  velx store add --name acme --provider aws \\\n"
    "      --endpoint https://s3.eu-central-1.amazonaws.com --bucket acme-backups \\\n"
    "      --region eu-central-1";

}  // namespace

// The flags write straight into this object's members, so it has to stay alive and in place until
// the command has parsed its arguments and run. Without withName, name keeps its empty value.
void storeFlags::bind(cli::Command& c, bool withName) {
  cli::FlagSet& flags = c.Flags();
  if (withName) flags.StringVar(&name, "name", cli::kNoShorthand, "", "name for the store (required)");
  flags.StringVar(&provider, "provider", cli::kNoShorthand, "other",
                  "provider: aws, minio or other (any S3-compatible service)");
  flags.StringVar(&endpoint, "endpoint", cli::kNoShorthand, "",
                  "S3 endpoint URL, https://... (required)");
  flags.StringVar(&bucket, "bucket", cli::kNoShorthand, "", "bucket name (required)");
  flags.StringVar(&region, "region", cli::kNoShorthand, "us-east-1", "region");
  flags.StringVar(&access, "access-key", cli::kNoShorthand, "",
                  "access key id (or VELX_STORE_ACCESS_KEY)");
  flags.StringVar(&secret, "secret-key", cli::kNoShorthand, "",
                  "secret key (or VELX_STORE_SECRET_KEY; prefer the env var in scripts)");
  flags.BoolVar(&noTLSVerify, "no-tls-verify", cli::kNoShorthand, false,
                "do not verify the endpoint's certificate");
}

// The environment is read at each call, and a flag that is set wins over it. The TLS flag is
// turned round: --no-tls-verify sends tls_verify as false, and leaving it out sends true.
base::Json storeFlags::body() const {
  return {{"provider", provider},
          {"endpoint_url", endpoint},
          {"bucket", bucket},
          {"region", region},
          {"access_key", orEnv(access, "VELX_STORE_ACCESS_KEY")},
          {"secret_key", orEnv(secret, "VELX_STORE_SECRET_KEY")},
          {"tls_verify", !noTLSVerify}};
}

void printProbe(app& a, const base::Json& answer) {
  const output::Printer& printer = printerOf(a);
  // Every format but the table gets JSON here, plain included.
  if (printer.Format != output::kTable) {
    printer.PrintJSON(answer);
    return;
  }
  std::string text = base::Sprintf("state: %s\n", displayText(answer, "state"));
  for (const base::Json& element : asList(asMap(answer)["checks"])) {
    base::Json entry = asMap(element);
    std::string name = displayText(entry, "check");
    if (name.empty()) name = displayText(entry, "name");
    // Only a boolean true passes: a missing member, null, 1 or the text "true" all print as FAIL.
    const bool ok = entry["ok"].is_boolean() && entry["ok"].get<bool>();
    // "ok  " is padded to the width of FAIL and the name to 24 columns, so the details line up; a
    // longer name is not cut and pushes its detail to the right.
    text += base::Sprintf("  %s %-24s %s\n", ok ? "ok  " : "FAIL", name,
                          displayText(entry, "detail"));
  }
  if (std::string features = displayText(answer, "features"); !features.empty()) {
    text += base::Sprintf("features: %s\n", features);
  }
  output::WriteChecked(*a.out, text);
}

// The callbacks hold a by reference, so the app must outlive the returned command.
std::unique_ptr<cli::Command> newStoreCmd(app& a) {
  auto group = std::make_unique<cli::Command>("store", "Your own S3 stores (bring your own storage)");
  group->aliases = {"stores"};
  group->long_help =
      "A store is an S3 bucket of your own, registered with Velx: volumes created\n"
      "with --store keep their data in it instead of on the Velx hub.\n"
      "\"probe\" checks a bucket and its credentials without saving anything;\n"
      "\"add\" probes and saves.";

  group->AddCommand(leafCommand("list", "List registered stores",
                                "  velx store list\n  velx store list -o json", cli::NoArgs(),
                                [&a](cli::Command&, const cli::Args&) { runList(a); }));

  // Shared with the callback, which keeps the flags alive after this function returns; the bound
  // flags point into the same object.
  auto probeFlags = std::make_shared<storeFlags>();
  auto probe = leafCommand("probe", "Check a bucket and its credentials without saving them",
                           kProbeExample, cli::NoArgs(),
                           [&a, probeFlags](cli::Command&, const cli::Args&) {
                             runProbe(a, *probeFlags);
                           });
  // Has to come before the move below, which leaves probe null.
  probeFlags->bind(*probe, false);
  group->AddCommand(std::move(probe));

  // A separate object from probe's, so the two commands' values and defaults never mix.
  auto addFlags = std::make_shared<storeFlags>();
  auto add = leafCommand("add", "Probe and register a bucket", kAddExample, cli::NoArgs(),
                         [&a, addFlags](cli::Command&, const cli::Args&) { runAdd(a, *addFlags); });
  addFlags->bind(*add, true);
  group->AddCommand(std::move(add));

  group->AddCommand(leafCommand(
      "show <id>", "Show a store, its IAM policy and the setup script for its bucket",
      "  velx store show 3\n  velx store show 3 -o json | jq -r .policy_json > policy.json",
      cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) { runShow(a, args[0]); }));

  group->AddCommand(leafCommand("delete <id>", "Forget a store (refused while volumes still use it)",
                                "  velx store delete 3 --yes", cli::ExactArgs(1),
                                [&a](cli::Command&, const cli::Args& args) {
                                  runDelete(a, args[0]);
                                }));
  return group;
}

}  // namespace velx::cmd
