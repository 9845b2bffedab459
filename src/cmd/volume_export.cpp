/*
 * Builds the `export <volume>` command and carries out what its flags ask for. One run checks the
 * flags, finds the volume and then takes a single path: price the media, show the job, remove the
 * copy, order it on a medium, or ask for a download link. The paths work on the `/export` resource
 * under the volume's path, and those that get a job back hand it to the same printout. The flags
 * and the handler share one options object, filled by the parser before the handler reads it.
 * Paths that delete or order something ask for confirmation before they send the request.
 */
#include "cmd/volume_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// A missing member, a null or a number written as text counts as 0, so it prints as $0.00 and
// fails the "greater than 0" tests below.
double number(const Json& value) { return value.is_number() ? value.get<double>() : 0; }

// A count of gigabytes for the price question: truncated, and held inside the integer range so
// that an odd answer cannot overflow the conversion.
std::int64_t wholeGB(double value) {
  // 9e18 lies just under 2^63 (about 9.22e18); converting a double outside the integer's range is
  // undefined behaviour, so the clamp has to come before the cast.
  constexpr double kLimit = 9e18;
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -kLimit, kLimit)));
}

// The values behind one command's flags. The self-hosted edition does not register medium, region
// and address, so there they keep these defaults, and the region has to be one checkFlags accepts.
struct exportOptions {
  std::string email;
  std::string medium;
  std::string region = "US";
  std::string address;
  bool status = false;
  bool remove = false;
};

// Runs before the client is made, so a bad combination ends with exit code 2 and no request sent.
// The first broken rule is the one reported.
void checkFlags(const exportOptions& o) {
  if (o.status && o.remove) throw exitError(2, "--status and --remove exclude each other");
  if (!o.medium.empty() && (o.status || o.remove)) {
    throw exitError(2, "--medium goes with an order, not with --status or --remove");
  }
  if (o.region != "US" && o.region != "EU" && o.region != "other") {
    throw exitError(2, "--region is US, EU or other");
  }
  // `list` is a word of its own, not a medium key: it needs neither the key pattern nor an
  // address.
  if (!o.medium.empty() && o.medium != "list") {
    if (!RE2::FullMatch(o.medium, mediumKeyPattern())) {
      throw exitError(2, "--medium: a key from `--medium list`");
    }
    // The lower bound counts bytes after trimming, so blanks cannot pad a short address up to 10.
    if (base::TrimSpace(o.address).size() < 10) {
      throw exitError(
          2, "--address is required for an order (name, street, city, postcode, country)");
    }
    // The upper bound counts the address as typed, blanks included, because runOrder sends it
    // untrimmed.
    if (o.address.size() > 1000) throw exitError(2, "--address is too long");
  }
  if (!o.email.empty()) checkEmail(o.email);
}

// The live volume the text names, else the deleted one; neither: the live lookup's error.
volume findVolume(const velx::api::Client& client, const std::string& text) {
  try {
    return resolveVolume(client, text);
  } catch (const exitError&) {
    // resolveVolume throws the same exitError for a deleted volume as for an unknown one, so the
    // deleted list is asked here to tell them apart. deletedVolume gives nothing when that list
    // cannot be fetched, and the lookup's own error then goes on.
    std::optional<Json> deleted = deletedVolume(client, text);
    if (!deleted) throw;
    // The deleted volume stands in when its id reads as a whole number.
    volume v;
    const std::string id = displayText(*deleted, "id");
    // The whole text must be digits: for "12abc" from_chars reads 12 and stops at the "a", so the
    // end test refuses it and the lookup's error is thrown again.
    auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), v.ID);
    if (id.empty() || err != std::errc() || end != id.data() + id.size()) throw;
    // Only ID and Name are filled in: volPath needs the first and the messages the second. A path
    // that reads another field of the volume would find it unset for a deleted one.
    v.Name = displayText(*deleted, "name");
    return v;
  }
}

void runMediumList(app& a, const velx::api::Client& client, const volume& v,
                   const exportOptions& o) {
  // The region goes along because shipping is part of the price.
  const Json answer = client.Get(volPath(v, "/export/media"), {{"region", {o.region}}});
  std::vector<output::Row> rows;
  for (const Json& element : asList(memberOf(answer, "options"))) {
    // The first column is the key that runOrder later compares with --medium, so it is shown
    // exactly as the answer has it.
    rows.push_back({displayText(element, "medium"), displayText(element, "name"),
                    displayText(element, "units"), dollars(memberOf(element, "unit_price")),
                    dollars(memberOf(element, "total")), displayText(element, "note")});
  }
  const output::Printer& printer = printerOf(a);
  printer.PrintTable({"medium", "what", "units", "each", "total", "note"}, rows, answer);
  printer.Notice(
      "USD, all in (media, writing, verifying, packing, shipping); order with --medium <key> "
      "--address \"...\"");
}

void runRemove(app& a, const velx::api::Client& client, const volume& v) {
  // The question comes before the request, since the Delete ends the link.
  a.confirm(base::Sprintf("Remove the copy of %s and its link? The volume's data is untouched.",
                          v.Name));
  const Json answer = client.Delete(volPath(v, "/export"));
  printerOf(a).Done(answer, "the copy of %s and its link are gone", v.Name);
}

void runLink(app& a, const velx::api::Client& client, const volume& v, const exportOptions& o) {
  std::optional<Json> prices;
  // The price is asked only to word the question below. If that request fails, prices stays empty
  // and the copy is requested without the question.
  try {
    prices = client.Get(volPath(v, "/export/media"));
  } catch (const std::exception&) {
  }
  if (prices && !edition::SelfHosted()) {
    const Json retrieval = asMap(memberOf(*prices, "retrieval"));
    // A total of 0, or none in the answer, means nothing to agree to, so no question is asked.
    if (number(memberOf(retrieval, "total")) > 0) {
      // The free allowance comes in bytes and is shown in decimal gigabytes, whole ones only:
      // 107900000000 / 1e9 is 107.9 and reads as 107.
      a.confirm(base::Sprintf(
          "A copy of %s is %s over the free %d GB: up to %d GB at %s per GB = %s, charged on "
          "what the hub packs and paid on the dashboard before the link is shown. Go on?",
          v.Name, output::Bytes(memberOf(retrieval, "charged_bytes")),
          wholeGB(number(memberOf(retrieval, "free_bytes")) / 1e9),
          wholeGB(number(memberOf(retrieval, "charged_gb"))),
          dollars(memberOf(retrieval, "per_gb")), dollars(memberOf(retrieval, "total"))));
    }
  }
  // Made as an object from the start so that a request without an email sends {} and not null.
  Json body = Json::object();
  if (!o.email.empty()) body["email"] = o.email;
  const Json job = client.Post(volPath(v, "/export"), body);
  printExportJob(a, job);
  // The email phrase depends on the address in the job that came back, not on --email, so an
  // address the control plane filled in counts too.
  printerOf(a).Notice(
      "the copy is being prepared: the appliance uploads its last changes and trims deleted "
      "files, then the hub packs it; `velx volume export %s --status` shows the progress and the "
      "link%s",
      v.Name, displayText(job, "email").empty() ? "" : ", and an email goes out");
}

void runOrder(app& a, const velx::api::Client& client, const volume& v, const exportOptions& o) {
  // The price list is fetched anew for the region, so that the question below can show the
  // medium's name and total.
  const Json answer = client.Get(volPath(v, "/export/media"), {{"region", {o.region}}});
  std::optional<Json> option;
  for (const Json& element : asList(memberOf(answer, "options"))) {
    // The loop runs to the end, so if a key were listed twice the last entry would count.
    if (displayText(element, "medium") == o.medium) option = element;
  }
  // A key can fit the pattern checkFlags tests and still be absent from this volume's options.
  if (!option) {
    throw exitError(2, base::Sprintf("medium %q does not hold %s; `--medium list` shows what does",
                                     o.medium, v.Name));
  }
  // Has to stay ahead of the Post, which places the order.
  a.confirm(base::Sprintf(
      "Order a copy of %s on %s for %s (paid on the dashboard before the hub packs it; shipped to "
      "the address given once written and verified)?",
      v.Name, displayText(*option, "name"), dollars(memberOf(*option, "total"))));
  // Pairs that each begin with a text make a JSON object, not a list of lists. The address goes
  // out as typed; oneLine shapes it only for the printout.
  Json body = {{"delivery", "media"}, {"medium", o.medium}, {"region", o.region},
               {"address", o.address}};
  if (!o.email.empty()) body["email"] = o.email;
  const Json job = client.Post(volPath(v, "/export"), body);
  printExportJob(a, job);
  // Only a job awaiting payment is pointed to its pay_url; any other state gets the wording about
  // an invoice.
  if (displayText(job, "state") == "awaiting_payment") {
    printerOf(a).Notice(
        "ordered; nothing happens until it is paid: open %s and press Pay (billing is on the web "
        "only). A confirmation went by email; the tracking number comes when it ships",
        displayText(job, "pay_url"));
  } else {
    printerOf(a).Notice(
        "ordered; a confirmation went by email, the invoice follows, and the tracking number "
        "comes when it ships");
  }
}

void runExport(app& a, const std::string& text, const exportOptions& o) {
  checkFlags(o);
  // Held here for the whole run, as the helpers below take the client by reference.
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = findVolume(*client, text);
  // `list` must be tested before the general --medium case, or runOrder would look for a medium of
  // that name. checkFlags has already ruled out --medium together with --status or --remove.
  if (o.medium == "list") {
    runMediumList(a, *client, v, o);
  } else if (o.status) {
    printExportJob(a, client->Get(volPath(v, "/export")));
  } else if (o.remove) {
    runRemove(a, *client, v);
  } else if (!o.medium.empty()) {
    runOrder(a, *client, v, o);
  } else {
    runLink(a, *client, v, o);
  }
}

// A region not known here is shown as its code.
std::string regionWords(const std::string& region) {
  if (region == "EU") return "the European Union";
  if (region == "US") return "the United States";
  if (region == "other") return "elsewhere";
  return region;
}

// A scheme not known here is shown by its own name, so a new one still appears in the printout.
std::string protection(const std::string& scheme) {
  if (scheme == "none") return "not encrypted: readable as it is, the link is the secret";
  if (scheme == "volume-key") return "the volume's own key file opens it; nobody else can read it";
  return scheme;
}

// The help pieces are joined with nothing between them, so each carries its own punctuation: this
// one ends without a full stop because either the colon of kLinkPlace or the full stop of
// kCopyHelp follows.
constexpr std::string_view kLinkHelp =
    "The hub that holds the volume packs it into zip files (100 GB each at most) and\n"
    "you get one download link that works for 48 hours";

constexpr std::string_view kLinkPlace =
    ": it is on the hosted service's\n"
    "/dl/ route, shown here and sent by email";

constexpr std::string_view kCopyHelp =
    ".\n"
    "\n"
    "An encrypted volume leaves as its ciphertext and only its key file opens the\n"
    "copy; a volume that was not encrypted is readable as it is and the link is the\n"
    "only secret. One copy at a time per volume; --remove ends it early. A deleted\n"
    "volume whose data is still stored can be exported too (give its id).\n"
    "\n"
    "Then, on any computer with the command line and no account:\n"
    "  velx export download <link> --to ~/velx-copy\n"
    "  velx export extract ~/velx-copy [--key ~/.velx/velx-<volume>.key] --to <folder>";

// Begins with the blank line that sets it apart, as kCopyHelp ends without a line break.
constexpr std::string_view kMediaHelp =
    "\n\n"
    "Shipped copy: --medium list prices every disc, tape, SSD and hard disk that\n"
    "holds the volume (media at its listed price, the work, shipping to --region\n"
    "US, EU or other). --medium <key> --address \"...\" places the order at that\n"
    "price, paid on the dashboard and shipped once paid; the tracking number comes\n"
    "by email. The medium opens with the command line and the same key.";

// The long help in the hosted wording; the root rewrites it for the self-hosted edition.
std::string longHelp(bool hosted) {
  std::string text(kLinkHelp);
  if (hosted) text += kLinkPlace;
  text += kCopyHelp;
  if (hosted) text += kMediaHelp;
  return text;
}

}  // namespace

// Takes whole dollars, unlike the amount_cents that exportPayment divides first.
std::string dollars(const Json& value) { return base::Sprintf("$%.2f", number(value)); }

// Works in two passes, breaks first and blanks second, so that blanks around a break are merged
// with the one it brings: "1 Main St\r\n\tBerlin" becomes "1 Main St, \tBerlin" and then "1 Main
// St, Berlin".
std::string oneLine(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) return "-";
  std::string joined;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    // The "\r" of a "\r\n" pair is dropped so that the pair gives one ", "; a lone "\r" gives its
    // own. An empty line in between still shows, as ", , ".
    if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    joined += c == '\n' || c == '\r' ? std::string(", ") : std::string(1, c);
  }
  std::string out;
  for (const char c : joined) {
    const bool blank = c == ' ' || c == '\t';
    // Tabs were stored as spaces, so looking for a space at the end of out catches a run of
    // either.
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The order of the tests matters: awaiting payment is reported even for an amount of 0, and a
// waiver wins over a payment date.
std::string exportPayment(const Json& job) {
  // Cents to dollars: 1250 becomes 12.5 and prints as $12.50.
  const double amount = number(memberOf(job, "amount_cents")) / 100;
  if (displayText(job, "state") == "awaiting_payment") {
    return base::Sprintf("awaiting payment of $%.2f: pay on the dashboard, %s (%s)", amount,
                         displayText(job, "pay_url"),
                         displayText(job, "delivery") == "media"
                             ? "the hub packs it once it is paid"
                             : "the link is shown once it is paid");
  }
  if (amount <= 0) return "";
  const std::string paidBy = displayText(job, "paid_by");
  // A waiver is the bare word or the word with a colon and more text after it; the colon keeps
  // other words that merely begin the same from matching.
  if (paidBy == "waived" || paidBy.starts_with("waived:")) {
    return base::Sprintf("$%.2f waived", amount);
  }
  if (std::string paidAt = displayText(job, "paid_at"); !paidAt.empty()) {
    return base::Sprintf("$%.2f paid %s", amount, paidAt);
  }
  // An amount neither waived nor dated as paid gives no line; printExportJob puts its own words
  // there for a shipped copy and leaves the row out for a link.
  return "";
}

// The rows appear in the order they are added here. They are read from job, while the printer also
// gets raw, the answer untouched.
void printExportJob(app& a, const Json& raw) {
  const Json job = asMap(raw);
  std::vector<output::Pair> rows;
  // For rows that may be absent: an empty value adds no row, whereas a direct emplace_back shows
  // the row even when its value is empty.
  auto whenSet = [&rows](const char* key, std::string value) {
    if (!value.empty()) rows.emplace_back(key, std::move(value));
  };
  const std::string state = displayText(job, "state");
  rows.emplace_back("volume", displayText(job, "volume"));
  rows.emplace_back("state", state == "awaiting_payment" ? "awaiting payment" : state);
  rows.emplace_back("protection", protection(displayText(job, "scheme")));
  whenSet("requested", displayText(job, "created_at"));
  if (number(memberOf(job, "size_bytes")) > 0) rows.emplace_back("size", output::Bytes(memberOf(job, "size_bytes")));
  const bool shipped = displayText(job, "delivery") == "media";
  if (shipped) {
    // The price shown is the quote held in the job itself, so no price list is fetched again.
    const Json quote = asMap(memberOf(job, "quote"));
    rows.emplace_back("order", base::Sprintf("%s x %s at %s = %s, all in",
                                             displayText(quote, "units"), displayText(quote, "name"),
                                             dollars(memberOf(quote, "unit_price")),
                                             dollars(memberOf(quote, "total"))));
    if (std::string includes = displayText(quote, "includes"); !includes.empty()) {
      rows.emplace_back("includes", includes + "; price list of " + displayText(quote, "priced_on"));
    }
    rows.emplace_back("ships to", oneLine(displayText(job, "address")) + " (" +
                                      regionWords(displayText(job, "region")) + ")");
    whenSet("receipt and tracking to", displayText(job, "email"));
    // Once there is a tracking number, the shipping row takes the place of the payment row.
    if (std::string tracking = displayText(job, "tracking"); !tracking.empty()) {
      rows.emplace_back("shipped", displayText(job, "shipped_at") + ", tracking " + tracking);
    } else {
      std::string payment = exportPayment(job);
      rows.emplace_back("payment", payment.empty() ? "invoiced by email; shipped once paid" : payment);
    }
    whenSet("when it arrives", std::string(base::TrimSpace(displayText(job, "open_note"))));
  }
  whenSet("served as", displayText(job, "presentation_type"));
  if (!shipped) whenSet("link goes to", displayText(job, "email"));
  whenSet("price", displayText(job, "retrieval_note"));
  if (!shipped) whenSet("payment", exportPayment(job));
  if (state == "preparing") {
    const Json progress = asMap(memberOf(job, "progress"));
    whenSet("progress", displayText(progress, "text"));
    // Each note adds a row under the same key; rows is a list of pairs, so they all stay.
    for (const Json& note : asList(memberOf(progress, "notes"))) whenSet("note", output::Str(note));
  }
  whenSet("error", displayText(job, "error"));
  // Read ahead of the test because both branches use it: with a link it is the link's end, without
  // one it is shown only while the copy is being prepared and marked as not yet running.
  const std::string expires = displayText(job, "expires_at");
  if (std::string link = displayText(job, "link"); !link.empty()) {
    rows.emplace_back("link", link);
    rows.emplace_back("files", base::Sprintf("%d, %s", asList(memberOf(job, "parts")).size(),
                                             output::Bytes(memberOf(job, "bytes"))));
    rows.emplace_back("expires", expires);
    rows.emplace_back("next", std::string(base::TrimSpace(displayText(job, "next"))));
  } else if (!expires.empty() && state == "preparing") {
    rows.emplace_back("expires", expires + " (once ready)");
  }
  printerOf(a).PrintKV(rows, raw);
}

std::unique_ptr<cli::Command> newVolumeExportCmd(app& a) {
  const bool hosted = !edition::SelfHosted();
  // The flags below keep pointers into this object and the handler runs after this function has
  // returned. The handler's copy of the shared pointer keeps it alive until then; the app is held
  // by reference and must outlive the command.
  auto o = std::make_shared<exportOptions>();
  std::string example =
      hosted ? "  velx volume export backups\n"
               "  velx volume export backups --status\n"
               "  velx volume export backups --email it@example.com\n"
               "  velx volume export backups --remove\n"
               "  velx volume export backups --medium list --region EU\n"
               "  velx volume export backups --medium hdd4 --region EU \\\n"
               "      --address \"Ann Smith, 1 Main St, 10115 Berlin, Germany\""
             : "  velx volume export backups\n"
               "  velx volume export backups --status\n"
               "  velx volume export backups --remove";
  auto c = leafCommand(
      "export <volume>",
      hosted ? "Ask for a copy of the volume: a temporary download link (48 hours), or shipped on "
               "a disc, tape or drive"
             : "Ask for a copy of the volume: a temporary download link (48 hours)",
      std::move(example), cli::ExactArgs(1),
      [&a, o](cli::Command&, const cli::Args& args) { runExport(a, args[0], *o); });
  c->long_help = longHelp(hosted);
  cli::FlagSet& f = c->Flags();
  f.StringVar(&o->email, "email", cli::kNoShorthand, "",
              hosted ? "send the link (or the receipt and tracking) to this address (default: "
                       "your account's)"
                     : "send the link to this address as well (when the control plane sends mail)");
  // Without these flags medium stays empty, so in the self-hosted edition runExport can reach only
  // the status, remove and link paths.
  if (hosted) {
    f.StringVar(&o->medium, "medium", cli::kNoShorthand, "",
                "shipped on media: `list` prices the options, or a key from that list to order");
    // The default "US" stands in exportOptions as well; the two need to stay the same.
    f.StringVar(&o->region, "region", cli::kNoShorthand, "US",
                "where it ships: US, EU or other (sets the shipping price)");
    f.StringVar(&o->address, "address", cli::kNoShorthand, "", "postal address for a media order");
  }
  f.BoolVar(&o->status, "status", cli::kNoShorthand, false, "show the latest copy's state and link");
  f.BoolVar(&o->remove, "remove", cli::kNoShorthand, false, "remove the copy and end its link");
  return c;
}

}  // namespace velx::cmd
