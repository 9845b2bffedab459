// `volume export`: the checks before any request, the modes with their requests, questions and
// notices, and the printout of export jobs with their payment lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"
#include "cmd/volume_export.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::kSelfHosted;
using velx::testing::Route;
using velx::testing::W;
using velx::testing::Want;
using Json = base::Json;

// The lookup of a volume name reads this list first, so each case here that gets past the flag
// checks expects it as its first request.
const Want kList{"GET", "/v1/volumes"};
// One live volume, photos with id 12. The export paths below have that 12 written into them, so
// changing the id here means changing them too.
const Route kVolumes{"GET", "/v1/volumes",
                     JsonReply(200, Json::parse(R"([{"id": 12, "name": "photos"}])"))};
// Shared by the POST that starts a copy and the GET that --status reads; the two are told apart by
// method alone.
const std::string kExport = "/v1/volumes/12/export";

class VolumeExportTest : public velx::testing::CommandTest {
 protected:
  // The base set-up runs first and the profile is saved after it, so the tests of this fixture can
  // go straight to running commands.
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile();
  }
};

// Puts the flags after the fixed words `volume export photos`. Cases about another volume, such as
// 7 or 8 in the deleted-volume test, spell out their arguments themselves.
velx::testing::Args exportOf(std::vector<std::string> flags) {
  velx::testing::Args args = {"volume", "export", "photos"};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// Builds a case with no routes and an empty list of expected requests, exit code 2, nothing on
// standard output and the message on standard error. The empty list is the point: a check moved
// behind the volume lookup would produce a GET and fail the case, even with the right message.
Case refused(std::string label, std::vector<std::string> flags, const std::string& message) {
  return {std::move(label), exportOf(std::move(flags)), {}, {}, 2, "", "", W("velx: " + message + "\n")};
}

TEST_F(VolumeExportTest, ChecksComeBeforeAnyRequest) {
  std::vector<Case> cases = {
      refused("--status with --remove", {"--status", "--remove"},
              "--status and --remove exclude each other"),
      refused("a bad email", {"--email", "ann@"}, "\"ann@\" does not look like an email address"),
  };
  // Given to the cases about a bad medium key, which leaves them nothing but the key to be refused
  // for.
  const std::string address = "Ann Smith, 1 Main St, Berlin";
  // The self-hosted build does not know --medium, --region and --address and would answer "unknown
  // flag" instead of these messages, so the cases are added for the hosted build only.
  if (!kSelfHosted) {
    // The limits are probed just past the edge. The short address is 13 characters as typed but 9
    // once the blanks and the newline around it are trimmed, so the length that counts is the
    // trimmed one. The key of 17 letters has no wrong character and fails on length, while "Hdd4"
    // fails on its capital letter.
    const std::vector<Case> hosted = {
        refused("--medium list with --status", {"--medium", "list", "--status"},
                "--medium goes with an order, not with --status or --remove"),
        refused("regions are case-sensitive", {"--region", "eu"}, "--region is US, EU or other"),
        refused("a capital letter in the key", {"--medium", "Hdd4", "--address", address},
                "--medium: a key from `--medium list`"),
        refused("a key of 17 characters", {"--medium", std::string(17, 'a'), "--address", address},
                "--medium: a key from `--medium list`"),
        refused("nine characters after trimming", {"--medium", "hdd4", "--address", "  123456789 \n"},
                "--address is required for an order (name, street, city, postcode, country)"),
        refused("1001 bytes", {"--medium", "hdd4", "--address", std::string(1001, 'x')},
                "--address is too long"),
    };
    cases.insert(cases.end(), hosted.begin(), hosted.end());
  }
  RunCases(cases);
}

// The help differs by edition; the self-hosted build has no flags for shipped copies.
TEST_F(VolumeExportTest, TheEditionsFlags) {
  velx::testing::Outcome help = Run({"volume", "export", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(velx::testing::MatchesGolden("volume_export/help", help.out));
  if (!kSelfHosted) return;
  for (const char* flag : {"--medium", "--region", "--address"}) {
    // The flag gets a value, so a missing argument cannot be what is refused, and exit code 2
    // comes from the flag being unknown.
    velx::testing::Outcome o = Run(exportOf({flag, "x"}));
    EXPECT_EQ(o.code, 2) << flag;
    EXPECT_EQ(o.err, W(std::string("velx: unknown flag: ") + flag + "\n") +
                         velx::testing::UsageHint());
    // Unknown flags are refused while the arguments are read, before the volume list is asked for.
    EXPECT_TRUE(cp().Requests().empty()) << flag;
  }
}

// The email in this answer adds the "link goes to" row to the printout and the words about an
// email to the closing notice. The scheme "none" is printed as a sentence saying that the copy is
// readable as it is.
const Json kPreparing = {{"volume", "photos"}, {"state", "preparing"}, {"scheme", "none"},
                         {"email", "ann@example.test"}};

// The answer of the price list for a link. Only the total and the status vary; the sizes stay
// above zero even with a total of 0, so a case with that total shows that the total decides
// whether a question is asked, not the bytes over the free tier.
Route prices(double total, int status = 200) {
  return {"GET", "/v1/volumes/12/export/media",
          JsonReply(status, {{"retrieval",
                              {{"total", total}, {"charged_bytes", 250000000000},
                               {"free_bytes", 100500000000}, {"charged_gb", 250.9},
                               {"per_gb", 0.05}}}})};
}

TEST_F(VolumeExportTest, LinkRequests) {
  const std::string job =
      "volume:       photos\n"
      "state:        preparing\n"
      "protection:   not encrypted: readable as it is, the link is the secret\n"
      "link goes to: ann@example.test\n";
  // Printed after the job once the POST is accepted. It ends in "and an email goes out" because
  // the answer names an email; the last case below answers without one, and its notice stops at
  // "the link".
  const std::string prepared = W(
      "the copy is being prepared: the appliance uploads its last changes and trims deleted "
      "files, then the hub packs it; `velx volume export photos --status` shows the progress and "
      "the link, and an email goes out\n");
  // The numbers come from prices(12.5): 250000000000 bytes become 250.0 GB, 100500000000 free
  // bytes become 100 GB, and charged_gb 250.9 is cut to 250, not rounded up. 250 times $0.05 gives
  // the $12.50 of the total.
  const std::string question =
      "A copy of photos is 250.0 GB over the free 100 GB: up to 250 GB at $0.05 per GB = $12.50, "
      "charged on what the hub packs and paid on the dashboard before the link is shown. Go on?";
  // Without flags the body is an empty object; a field such as email is sent only when its flag is
  // given.
  const Want post{"POST", kExport, "{}"};
  const Want media{"GET", "/v1/volumes/12/export/media"};
  // With a total of 12.5 and no --yes, the hosted build stops at the question with exit code 5 and
  // sends no POST, while the self-hosted build goes on without asking. The failed price list has
  // status 500 but still carries 12.5 in its body, so a command that ignored the status would ask.
  // That case also answers with a state alone: volume and protection keep their rows with nothing
  // in them, and the label column narrows because "link goes to" is absent.
  const Case cases[] = {
      {"nothing to pay asks nothing",
       exportOf({}),
       {kVolumes, prices(0), {"POST", kExport, JsonReply(200, kPreparing)}},
       {kList, media, post},
       0,
       job + prepared},
      {"a price asks first (hosted)",
       exportOf({"--email", "it@example.test"}),
       {kVolumes, prices(12.5), {"POST", kExport, JsonReply(200, kPreparing)}},
       kSelfHosted ? std::vector<Want>{kList, media, {"POST", kExport, R"({"email":"it@example.test"})"}}
                   : std::vector<Want>{kList, media},
       kSelfHosted ? 0 : 5,
       kSelfHosted ? job + prepared : "",
       "",
       kSelfHosted ? "" : W("velx: " + question + " (add --yes to confirm non-interactively)\n")},
      {"a failed price list is passed over",
       exportOf({}),
       {kVolumes, prices(12.5, 500), {"POST", kExport, JsonReply(200, {{"state", "preparing"}})}},
       {kList, media, post},
       0,
       "volume:     \n"
       "state:      preparing\n"
       "protection: \n" +
           W("the copy is being prepared: the appliance uploads its last changes and trims deleted "
             "files, then the hub packs it; `velx volume export photos --status` shows the "
             "progress and the link\n")},
  };
  RunCases(cases);
}

TEST_F(VolumeExportTest, ADeletedVolumeByItsId) {
  // Volume 7 is absent from the live list and known only here, so finding it depends on the
  // fall-back to deleted volumes.
  const Route deleted{"GET", "/v1/volumes/deleted/list",
                      JsonReply(200, {{"deleted_volumes", {{{"id", 7}, {"name", "old"}}}}})};
  const Want deletedList{"GET", "/v1/volumes/deleted/list"};
  // Both cases expect the deleted list to be read twice, whether or not the id is found there. In
  // the first, the request path carries the id 7 while the printed line uses the name old. In the
  // second, nothing under /export is requested, because the lookup fails first with exit code 4.
  const Case cases[] = {
      {"the id is requested and the name shown",
       {"volume", "export", "7", "--remove", "--yes"},
       {kVolumes, deleted, {"DELETE", "/v1/volumes/7/export", JsonReply(200, {{"ok", true}})}},
       {kList, deletedList, deletedList, {"DELETE", "/v1/volumes/7/export"}},
       0,
       "the copy of old and its link are gone\n"},
      {"unknown everywhere",
       {"volume", "export", "8", "--status"},
       {kVolumes, deleted},
       {kList, deletedList, deletedList},
       4,
       "",
       "",
       W("velx: no volume named \"8\" (yours: photos)\n")},
  };
  RunCases(cases);
}

TEST_F(VolumeExportTest, MediumOrders) {
  if (kSelfHosted) GTEST_SKIP() << "media are hosted only";
  // Two options share the key hdd4, at $90 and at $119. The price list shows both in the order
  // received, while an order and its question take the last one, the 4 TB hard disk for $119.00.
  const Json media = Json::parse(R"({"options": [
    {"medium": "hdd4", "name": "old drive", "units": 1, "unit_price": 90, "total": 90},
    {"medium": "bd100", "name": "Blu-ray 100 GB", "units": 3, "unit_price": 12.5, "total": 37.5,
     "note": "write-once"},
    {"medium": "hdd4", "name": "4 TB hard disk", "units": 1, "unit_price": 119, "total": 119}]})");
  // The route has no query although the requests carry ?region=, so the same prices answer for
  // each region and only the expected requests show which one was asked for.
  const Route mediaRoute{"GET", "/v1/volumes/12/export/media", JsonReply(200, media)};
  const Want eu{"GET", "/v1/volumes/12/export/media?region=EU"};
  // Line breaks and the double space are there on purpose: the body of the order must carry the
  // address exactly as given, and only printing puts it on one line.
  const std::string address = "Ann Smith\n1 Main  St\n10115 Berlin";
  // The amount is in cents, 11900, while the quote holds dollars, 119; both stand for the same
  // $119.00.
  const Json awaiting = {{"volume", "photos"},   {"state", "awaiting_payment"},
                         {"delivery", "media"},   {"scheme", "volume-key"},
                         {"address", address},    {"region", "EU"},
                         {"amount_cents", 11900}, {"pay_url", "https://pay.example.test/o/5"},
                         {"quote", {{"units", 1}, {"name", "4 TB hard disk"}, {"unit_price", 119},
                                    {"total", 119}}}};
  // Orders without --region ask for US prices and send US in the body. Expected bodies are built
  // as Json and dumped, which settles key order and the escaping of line breaks. The key x has a
  // valid form and so passes the early check; it is refused with exit code 2 only after the prices
  // show no such option, and no order is sent.
  const Case cases[] = {
      {"the price list",
       exportOf({"--medium", "list", "--region", "EU"}),
       {kVolumes, mediaRoute},
       {kList, eu},
       0,
       "MEDIUM  WHAT            UNITS  EACH     TOTAL    NOTE\n"
       "hdd4    old drive       1      $90.00   $90.00   \n"
       "bd100   Blu-ray 100 GB  3      $12.50   $37.50   write-once\n"
       "hdd4    4 TB hard disk  1      $119.00  $119.00  \n"
       "USD, all in (media, writing, verifying, packing, shipping); order with --medium <key> "
       "--address \"...\"\n"},
      {"an order takes the last matching option",
       exportOf({"--medium", "hdd4", "--region", "EU", "--address", address, "--yes"}),
       {kVolumes, mediaRoute, {"POST", kExport, JsonReply(200, awaiting)}},
       {kList, eu,
        {"POST", kExport,
         Json{{"delivery", "media"}, {"medium", "hdd4"}, {"region", "EU"}, {"address", address}}
             .dump()}},
       0,
       "",
       "volume_export/order.table"},
      {"an order that needs no payment first",
       exportOf({"--medium", "bd100", "--address", address, "--email", "it@example.test", "--yes"}),
       {kVolumes, mediaRoute,
        {"POST", kExport, JsonReply(200, {{"volume", "photos"}, {"state", "writing"}})}},
       {kList, {"GET", "/v1/volumes/12/export/media?region=US"},
        {"POST", kExport,
         Json{{"delivery", "media"}, {"medium", "bd100"}, {"region", "US"}, {"address", address},
              {"email", "it@example.test"}}
             .dump()}},
       0,
       "volume:     photos\n"
       "state:      writing\n"
       "protection: \n"
       "ordered; a confirmation went by email, the invoice follows, and the tracking number comes "
       "when it ships\n"},
      {"the question names the option",
       exportOf({"--medium", "hdd4", "--address", address}),
       {kVolumes, mediaRoute},
       {kList, {"GET", "/v1/volumes/12/export/media?region=US"}},
       5,
       "",
       "",
       W("velx: Order a copy of photos on 4 TB hard disk for $119.00 (paid on the dashboard "
         "before the hub packs it; shipped to the address given once written and verified)? (add "
         "--yes to confirm non-interactively)\n")},
      {"an unknown key",
       exportOf({"--medium", "x", "--address", address, "--yes"}),
       {kVolumes, mediaRoute},
       {kList, {"GET", "/v1/volumes/12/export/media?region=US"}},
       2,
       "",
       "",
       W("velx: medium \"x\" does not hold photos; `--medium list` shows what does\n")},
  };
  RunCases(cases);
}

// Export jobs as --status prints them.
TEST_F(VolumeExportTest, Jobs) {
  struct Job {
    std::string golden;
    Json job;
  };
  // Each job mixes usual fields with awkward ones: an empty progress note, a blank next, an
  // unknown scheme, a unit price sent as text, an address full of spare blanks. The first has
  // paid_at but an amount of 0, for which exportPayment gives no line.
  const Job jobs[] = {
      {"preparing",
       Json::parse(R"({"volume": "photos", "state": "preparing", "scheme": "volume-key",
         "created_at": "2026-03-01T10:00:00Z", "size_bytes": 1500000000,
         "progress": {"text": "packing part 2 of 3", "notes": ["uploading last changes", ""]},
         "expires_at": "2026-03-03T10:00:00Z", "amount_cents": 0, "paid_at": "2026-03-01"})")},
      {"link",
       Json::parse(R"({"volume": "photos", "state": "ready", "scheme": "other-scheme",
         "link": "https://dl.example.test/dl/abc", "parts": [1, 2], "bytes": 2000000000,
         "expires_at": "2026-03-03T10:00:00Z", "next": "  ", "paid_by": "waived:goodwill",
         "amount_cents": 1999, "retrieval_note": "2 GB over the free tier"})")},
      {"shipped",
       Json::parse(R"({"volume": "photos", "state": "shipped", "delivery": "media",
         "scheme": "none", "quote": {"units": 2, "name": "SSD", "unit_price": "12",
         "total": 24, "includes": "shipping", "priced_on": "2026-02-01"},
         "address": "Ann", "region": "other", "email": "ann@example.test",
         "tracking": "1Z999", "shipped_at": "2026-03-02", "amount_cents": 2400,
         "open_note": "  open with velx export open  ", "presentation_type": "smb"})")},
      {"invoiced",
       Json::parse(R"({"volume": "photos", "state": "writing", "delivery": "media",
         "quote": {"units": 1, "name": "SSD", "unit_price": 24, "total": 24},
         "address": "  Ann Smith\n  1 Main  St\n10115   Berlin  ", "region": "US"})")},
  };
  cp().Route("GET", "/v1/volumes", JsonReply(200, Json::parse(R"([{"id": 12, "name": "photos"}])")));
  for (const Job& j : jobs) {
    // Set again for each job on the same path, so the newest answer has to replace the one before
    // it.
    cp().Route("GET", kExport, JsonReply(200, j.job));
    // A new job therefore needs three golden files, one for each format, named after its golden
    // field.
    for (const char* format : {"table", "plain", "json"}) {
      SCOPED_TRACE(j.golden + "." + format);
      velx::testing::Outcome o = Run(exportOf({"--status", "-o", format}));
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_TRUE(velx::testing::MatchesGolden("volume_export/" + j.golden + "." + format, o.out));
    }
  }
}

TEST(ExportTexts, DollarsPaymentAndOneLine) {
  // Only a JSON number counts as an amount; the text "12.5" becomes $0.00 instead of being parsed.
  EXPECT_EQ(dollars(Json("12.5")), "$0.00");
  EXPECT_EQ(dollars(Json(12.5)), "$12.50");
  EXPECT_EQ(dollars(Json(7)), "$7.00");
  // Each line is trimmed, runs of blanks shrink to one, and the lines are joined with a comma. The
  // empty line is kept as an empty piece, hence ", , " before Berlin; text with nothing but blanks
  // gives "-".
  EXPECT_EQ(oneLine("  Ann  Smith\n1 Main St\r\n\n Berlin "), "Ann Smith, 1 Main St, , Berlin");
  EXPECT_EQ(oneLine(" \n "), "-");
  // An awaited payment is reported even without an amount, as $0.00, and its ending depends on the
  // delivery. A waiver is "waived" alone or followed by a colon and a reason, and it wins over
  // paid_at; "waivedx" is no waiver, so that job reads as paid. An amount of 0, or one neither
  // paid nor waived, gives no line.
  const struct {
    Json job;
    std::string line;
  } payments[] = {
      {{{"state", "awaiting_payment"}, {"amount_cents", 1250}, {"pay_url", "u"}},
       "awaiting payment of $12.50: pay on the dashboard, u (the link is shown once it is paid)"},
      {{{"state", "awaiting_payment"}, {"delivery", "media"}, {"pay_url", "u"}},
       "awaiting payment of $0.00: pay on the dashboard, u (the hub packs it once it is paid)"},
      {{{"amount_cents", 1999}, {"paid_by", "waived:goodwill"}}, "$19.99 waived"},
      {{{"amount_cents", 1999}, {"paid_by", "waived"}, {"paid_at", "t"}}, "$19.99 waived"},
      {{{"amount_cents", 1999}, {"paid_by", "waivedx"}, {"paid_at", "t"}}, "$19.99 paid t"},
      {{{"amount_cents", 0}, {"paid_at", "t"}}, ""},
      {{{"amount_cents", 500}}, ""},
  };
  for (const auto& p : payments) EXPECT_EQ(exportPayment(p.job), p.line) << p.job.dump();
}

}  // namespace
}  // namespace velx::cmd
