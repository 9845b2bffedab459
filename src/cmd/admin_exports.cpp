// `admin exports`: every tenant's export jobs for operators. The list, an order placed on a
// tenant's behalf, the removal of a job, a hub's public download endpoint and, in the hosted
// edition, the shipping of a media order. Preparing, staging and serving the copies is the
// control plane's and the hub's work; each command is one call and prints the answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/admin.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "cmd/volume_export.h"
#include "edition/edition.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

constexpr std::string_view kExports = "/v1/admin/exports";

std::string jobPath(const std::string& id, std::string_view suffix = "") {
  return std::string(kExports) + "/" + seg(id) + std::string(suffix);
}

void runList(app& a) {
  adminClient client(a);
  const Json answer = client.Get(kExports);
  const bool hosted = !edition::SelfHosted();
  std::vector<output::Row> rows;
  for (const Json& item : listOf(answer, "exports")) {
    output::Row row = cells(item, {"id", "tenant", "volume", "state", "scheme"});
    if (hosted) row.push_back(displayText(item, "delivery"));
    row.push_back(displayText(item, "hub"));
    row.push_back(output::Bytes(asMap(item)["bytes"]));
    for (const std::string& cell : cells(item, {"email", "expires_at", "link"})) {
      row.push_back(cell);
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::string> heads = {"id", "tenant", "volume", "state", "scheme"};
  if (hosted) heads.emplace_back("delivery");
  for (const char* head : {"hub", "size", "email", "expires", "link"}) heads.emplace_back(head);
  printList(a, heads, rows, answer);
}

struct createOptions {
  std::string tenant;
  std::string volume;
  // The customer's e-mail address; in the self-hosted edition the user, set by --user too.
  std::string email;
  std::string delivery = "link";
  std::string medium;
  std::string region = "US";
  std::string address;
};

void checkCreate(const createOptions& o) {
  if (edition::SelfHosted()) {
    if (o.tenant.empty() || o.volume.empty()) {
      throw exitError(2, "--tenant and --volume are required");
    }
    if (!o.email.empty() && !RE2::FullMatch(o.email, userNamePattern()) &&
        !RE2::FullMatch(o.email, emailPattern())) {
      throw exitError(2, base::Sprintf("%q is not a user name (3 to 64 of a-z 0-9 . _ -)", o.email));
    }
    return;
  }
  if (o.tenant.empty() || o.volume.empty() || o.email.empty()) {
    throw exitError(2, "--tenant, --volume and --email are required");
  }
  checkEmail(o.email);
  if (o.delivery != "link" && o.delivery != "media") {
    throw exitError(2, "--delivery is link or media");
  }
}

void runCreate(app& a, const createOptions& o) {
  checkCreate(o);
  adminClient client(a);
  Json body = {{"tenant", o.tenant}, {"volume", o.volume}, {"email", o.email},
               {"delivery", edition::SelfHosted() ? "link" : o.delivery}};
  if (body["delivery"] == "media") {
    body["medium"] = o.medium;
    body["region"] = o.region;
    body["address"] = o.address;
  }
  printExportJob(a, client.Post(kExports, body));
}

void runRemove(app& a, const std::string& id) {
  adminClient client(a);
  checkID("export id", id);
  a.confirm("Remove export job " + id +
            "? The hub drops its staged files and the customer's link stops working (a finished "
            "one leaves the list).");
  const Json answer = client.Delete(jobPath(id));
  if (asMap(answer)["forgotten"] == true) {
    printDone(a, answer, "export %s was already finished; it is off the list now", id);
  } else {
    printDone(a, answer, "export %s removed (a second remove takes a finished job off the list)",
              id);
  }
}

void runSetupHub(app& a, const std::string& hub) {
  adminClient client(a);
  const Json answer = client.Post(std::string(kExports) + "/setup-hub", {{"hub", hub}});
  const std::string address = displayText(answer, "address");
  const std::string link =
      address.starts_with("https://") ? address + "..." : "https://" + address + "/x/...";
  printDone(a, answer, "%s serves export downloads at %s (%s)", hub, link,
            displayText(answer, "output"));
}

void runShip(app& a, const std::string& id, const std::string& tracking) {
  adminClient client(a);
  checkID("export id", id);
  const std::string number(base::TrimSpace(tracking));
  if (base::RuneCount(number) < 3) throw exitError(2, "--tracking is required");
  printExportJob(a, client.Post(jobPath(id, "/ship"), {{"tracking", number}}));
  // No answer goes with the done message: json prints {"ok": true} after the job.
  printDone(a, nullptr,
            "export %s shipped; the customer has the tracking number and the opening steps by "
            "email",
            id);
}

std::unique_ptr<cli::Command> createCmd(app& a) {
  const bool hosted = !edition::SelfHosted();
  auto o = std::make_shared<createOptions>();
  auto c = leafCommand(
      "create",
      hosted ? "Prepare a copy of a tenant's volume (a preserved account included) and send the "
               "link to an address"
             : "Prepare a copy of a tenant's volume: a download link, listed here",
      hosted ? "  velx admin exports create --tenant t-000012 --volume backups --email "
               "ann@example.com\n"
               "  velx admin exports create --tenant t-000012 --volume backups --email "
               "ann@example.com --delivery media"
             : "  velx admin exports create --tenant t-000012 --volume backups --user ann",
      cli::ArbitraryArgs(), [&a, o](cli::Command&, const cli::Args&) { runCreate(a, *o); });
  if (hosted) {
    c->long_help =
        "For a request that came by mail with the recovery key checked by hand,\n"
        "or a media order you fulfil yourself: --delivery media keeps the link\n"
        "for you (it is listed here, not emailed to the customer).";
  }
  cli::FlagSet& f = c->Flags();
  f.StringVar(&o->tenant, "tenant", cli::kNoShorthand, "", "the tenant's bucket (t-000012)");
  f.StringVar(&o->volume, "volume", cli::kNoShorthand, "", "volume name");
  f.StringVar(&o->email, "email", cli::kNoShorthand, "", "where the link goes").hidden = !hosted;
  if (!hosted) {
    f.StringVar(&o->email, "user", cli::kNoShorthand, "",
                "the user the copy is for (a user name; recorded on the job, nothing is mailed)");
    return c;
  }
  f.StringVar(&o->delivery, "delivery", cli::kNoShorthand, "link",
              "link (emailed to the customer) or media (you download it and ship it)");
  f.StringVar(&o->medium, "medium", cli::kNoShorthand, "",
              "media order: the medium key (see `velx volume export --medium list`)");
  f.StringVar(&o->region, "region", cli::kNoShorthand, "US", "media order: US, EU or other");
  f.StringVar(&o->address, "address", cli::kNoShorthand, "", "media order: postal address");
  return c;
}

std::unique_ptr<cli::Command> shipCmd(app& a) {
  auto tracking = std::make_shared<std::string>();
  auto c = leafCommand(
      "ship <id>",
      "A media order is posted: record the tracking number, email the customer how to open it, "
      "drop the staged files",
      "  velx admin exports ship 12 --tracking 1Z999AA10123456784", cli::ExactArgs(1),
      [&a, tracking](cli::Command&, const cli::Args& args) { runShip(a, args[0], *tracking); });
  c->Flags().StringVar(tracking.get(), "tracking", cli::kNoShorthand, "",
                       "the carrier's tracking number");
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> newAdminExportsCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "exports", "Export downloads: list, create for any tenant, remove, set up a hub's endpoint");
  group->AddCommand(leafCommand("list", "List export jobs, newest first",
                                "  velx admin exports list\n  velx admin exports list -o json",
                                cli::ArbitraryArgs(),
                                [&a](cli::Command&, const cli::Args&) { runList(a); }));
  group->AddCommand(createCmd(a));
  group->AddCommand(leafCommand(
      "remove <id>",
      "Remove an export job and its files on the hub; on a finished job, take it off the list",
      "  velx admin exports remove 12", cli::ExactArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runRemove(a, args[0]); }));
  auto setupHub = leafCommand(
      "setup-hub <hub name>",
      "Configure a hub's HTTPS download endpoint for its public name (certificate from Let's "
      "Encrypt)",
      "  velx admin exports setup-hub hub-fra1", cli::ExactArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runSetupHub(a, args[0]); });
  setupHub->long_help =
      "Runs export-setup on the hub: the web server serves /x/<token>/<file>\n"
      "from /srv/export/public under the hub's address, and nothing else. Done\n"
      "once per hub; a hub built from the current paste blocks has it already.\n"
      "The hub needs ports 80 and 443 reachable from the internet.";
  group->AddCommand(std::move(setupHub));
  if (!edition::SelfHosted()) group->AddCommand(shipCmd(a));
  return group;
}

}  // namespace velx::cmd
