// `admin exports`: the list per edition, the checks of an order before any request and the body
// it sends, removal, a hub's download endpoint and the shipping of a media order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using testing::Case;
using testing::JsonReply;
using testing::kSelfHosted;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

const std::string kExports = "/v1/admin/exports";

class AdminExportsTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }
};

// A refusal before any request: no route, no expected request, code 2 and nothing on stdout.
// message leaves out the program prefix and the newline, which are added here.
Case refused(std::string label, testing::Args args, const std::string& message) {
  return {std::move(label), std::move(args), {}, {}, 2, "", "", W("velx: " + message + "\n")};
}

// The second job lacks bytes, email, expires_at and link, and the last entry is a text; in all
// three formats the command has to get through both with code 0.
TEST_F(AdminExportsTest, ListPerEdition) {
  cp().Route("GET", kExports, JsonReply(200, Json::parse(R"({"exports": [
    {"id": 12, "tenant": "t-000012", "volume": "photos", "state": "ready", "scheme": "volume-key",
     "delivery": "link", "hub": "hub-fra1", "bytes": 2500000000, "email": "ann@example.test",
     "expires_at": "2026-03-03T10:00:00Z", "link": "https://dl.example.test/dl/abc"},
    {"id": 11, "tenant": "t-000007", "volume": "old", "state": "preparing", "scheme": "none",
     "delivery": "media", "hub": "hub-fra1"},
    "not a job"]})")));
  for (const char* format : {"table", "plain", "json"}) {
    SCOPED_TRACE(format);
    testing::Outcome o = Run({"admin", "exports", "list", "-o", format});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(testing::MatchesGolden(std::string("admin_exports/list.") + format, o.out));
  }
}

// The answer to each create request in both editions. Orders with different flags share one golden
// file per format, so what is printed has to come from this answer and not from the flags.
const Json kJob = {{"volume", "photos"},       {"state", "preparing"},
                   {"scheme", "volume-key"},   {"email", "ann@example.test"},
                   {"created_at", "2026-03-01T10:00:00Z"}};

// The order tests of both editions are built everywhere, and the one that does not fit the build
// skips itself at run time.
TEST_F(AdminExportsTest, CreateSelfHosted) {
  if (!kSelfHosted) GTEST_SKIP() << "the self-hosted order";
  const Route created{"POST", kExports, JsonReply(200, kJob)};
  // The expected orders differ in email alone; that field carries the user name in this edition,
  // and delivery is link.
  auto post = [](const std::string& email) {
    return Want{"POST", kExports,
                Json{{"tenant", "t-000012"}, {"volume", "v"}, {"email", email},
                     {"delivery", "link"}}
                    .dump()};
  };
  const testing::Args order = {"admin", "exports", "create", "--tenant", "t-000012", "--volume", "v"};
  // Appends to a copy, so order stays as it is for the next case.
  auto with = [&order](std::vector<std::string> more) {
    testing::Args args = order;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      refused("no volume", {"admin", "exports", "create", "--tenant", "t-000012"},
              "--tenant and --volume are required"),
      refused("a user of two letters", with({"--user", "ab"}),
              "\"ab\" is not a user name (3 to 64 of a-z 0-9 . _ -)"),
      refused("a capital letter", with({"--user", "Ann"}),
              "\"Ann\" is not a user name (3 to 64 of a-z 0-9 . _ -)"),
      {"no user", order, {created}, {post("")}, 0, "", "admin_exports/create.table"},
      {"a user name", with({"--user", "ann.smith"}), {created}, {post("ann.smith")}, 0, "",
       "admin_exports/create.table"},
      {"an e-mail-shaped user", with({"--user", "Ann@Example.test"}), {created},
       {post("Ann@Example.test")}, 0, "", "admin_exports/create.table"},
      {"the hidden --email sets the same value", with({"--email", "ann.smith"}), {created},
       {post("ann.smith")}, 0, "", "admin_exports/create.table"},
      {"json is the answer", with({"-o", "json"}), {created}, {post("")}, 0, "",
       "admin_exports/create.json"},
  };
  RunCases(cases);
  // --email is accepted, as a case above shows, but has to stay out of the help text, while --user
  // is listed.
  testing::Outcome help = Run({"admin", "exports", "create", "--help"});
  EXPECT_EQ(help.out.find("--email"), std::string::npos);
  EXPECT_NE(help.out.find("--user"), std::string::npos);
}

// Here an email is required and checked for its shape, where the self-hosted order takes a plain
// user name.
TEST_F(AdminExportsTest, CreateHosted) {
  if (kSelfHosted) GTEST_SKIP() << "the hosted order";
  const Route created{"POST", kExports, JsonReply(200, kJob)};
  const testing::Args order = {"admin",    "exports", "create",  "--tenant",
                               "t-000012", "--volume", "photos", "--email",
                               "ann@example.test"};
  auto with = [&order](std::vector<std::string> more) {
    testing::Args args = order;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  Json link = {{"tenant", "t-000012"}, {"volume", "photos"}, {"email", "ann@example.test"},
               {"delivery", "link"}};
  // Built from a copy of link: update replaces delivery and adds three keys. A media order that
  // names none of them still sends all three, with medium and address empty and region US; a link
  // order sends none of them.
  Json media = link;
  media.update({{"delivery", "media"}, {"medium", ""}, {"region", "US"}, {"address", ""}});
  Json shipped = link;
  shipped.update({{"delivery", "media"}, {"medium", "hdd4"}, {"region", "EU"},
                  {"address", "Ann Smith, Berlin"}});
  // The delivery is matched as typed: "Media" is refused, not lowered to media. The refusals come
  // before a request, the bad email even with tenant and volume given.
  const Case cases[] = {
      refused("no email",
              {"admin", "exports", "create", "--tenant", "t-000012", "--volume", "photos"},
              "--tenant, --volume and --email are required"),
      refused("a bad email",
              {"admin", "exports", "create", "--tenant", "t", "--volume", "v", "--email", "ann"},
              "\"ann\" does not look like an email address"),
      refused("delivery is case-sensitive", with({"--delivery", "Media"}),
              "--delivery is link or media"),
      {"a link order", order, {created}, {{"POST", kExports, link.dump()}}, 0, "",
       "admin_exports/create.table"},
      {"a media order with nothing more", with({"--delivery", "media"}), {created},
       {{"POST", kExports, media.dump()}}, 0, "", "admin_exports/create.table"},
      {"a media order with all of it",
       with({"--delivery", "media", "--medium", "hdd4", "--region", "EU", "--address",
             "Ann Smith, Berlin"}),
       {created}, {{"POST", kExports, shipped.dump()}}, 0, "", "admin_exports/create.table"},
      {"json is the answer", with({"-o", "json"}), {created}, {{"POST", kExports, link.dump()}},
       0, "", "admin_exports/create.json"},
  };
  RunCases(cases);
}

TEST_F(AdminExportsTest, Remove) {
  // One text for two endings: without a terminal the refusal adds the --yes hint and ends with
  // code 5; at a terminal the text is followed by [y/N] and an answer is read.
  const std::string question =
      "Remove export job 12? The hub drops its staged files and the customer's link stops "
      "working (a finished one leaves the list).";
  const Want remove{"DELETE", kExports + "/12"};
  // The id is checked before the confirmation: "12a" without --yes ends with 2, not 5. Both
  // removals send the same DELETE, and the answer picks the sentence: forgotten says the job was
  // already finished, ok says it was removed just now and may need a second remove.
  const Case cases[] = {
      refused("zero", {"admin", "exports", "remove", "0", "--yes"},
              "export id wants a numeric id, not \"0\" (list them first)"),
      refused("not a number", {"admin", "exports", "remove", "12a"},
              "export id wants a numeric id, not \"12a\" (list them first)"),
      {"unconfirmed", {"admin", "exports", "remove", "12"}, {}, {}, 5, "", "",
       W("velx: " + question + " (add --yes to confirm non-interactively)\n")},
      {"a running job",
       {"admin", "exports", "remove", "12", "--yes"},
       {{"DELETE", kExports + "/12", JsonReply(200, {{"ok", true}})}},
       {remove},
       0,
       "export 12 removed (a second remove takes a finished job off the list)\n"},
      {"a finished job",
       {"admin", "exports", "remove", "12"},
       {{"DELETE", kExports + "/12", JsonReply(200, {{"forgotten", true}})}},
       {remove},
       0,
       "export 12 was already finished; it is off the list now\n",
       "",
       question + " [y/N] ",
       "yes\n",
       true},
  };
  RunCases(cases);
}

TEST_F(AdminExportsTest, SetupHubShowsTheLink) {
  // The address is all that varies between the cases, so both send the same request and have to
  // print the same line.
  auto setup = [](const std::string& address) {
    return Route{"POST", kExports + "/setup-hub",
                 JsonReply(200, {{"address", address}, {"output", "certificate issued"}})};
  };
  const Want post{"POST", kExports + "/setup-hub", R"({"hub":"hub-fra1"})"};
  // An address that already has its scheme and /x/ must not get them twice, so it prints the same
  // line as the bare host. The output text of the answer goes into the parentheses.
  const Case cases[] = {
      {"a bare host",
       {"admin", "exports", "setup-hub", "hub-fra1"},
       {setup("dl.example.test")},
       {post},
       0,
       "hub-fra1 serves export downloads at https://dl.example.test/x/... (certificate issued)\n"},
      {"an https address",
       {"admin", "exports", "setup-hub", "hub-fra1"},
       {setup("https://dl.example.test/x/")},
       {post},
       0,
       "hub-fra1 serves export downloads at https://dl.example.test/x/... (certificate issued)\n"},
  };
  RunCases(cases);
}

// The command exists in the hosted edition alone. In the self-hosted one the word is unknown,
// which gives code 2 and no request.
TEST_F(AdminExportsTest, Ship) {
  if (kSelfHosted) {
    testing::Outcome o = Run({"admin", "exports", "ship", "12"});
    EXPECT_EQ(o.code, 2);
    // More text may follow the first line, so the check covers the start alone.
    EXPECT_EQ(o.err.rfind(W("velx: unknown command \"ship\" for \"velx admin exports\"\n"), 0), 0u)
        << o.err;
    EXPECT_TRUE(cp().Requests().empty());
    return;
  }
  const Json job = {{"volume", "photos"},     {"state", "shipped"},
                    {"delivery", "media"},    {"scheme", "volume-key"},
                    {"tracking", "1Z999"},    {"shipped_at", "2026-03-02"},
                    {"address", "Ann Smith"}, {"region", "EU"},
                    {"quote", {{"units", 1}, {"name", "SSD"}, {"unit_price", 24}, {"total", 24}}}};
  const Route shipped{"POST", kExports + "/12/ship", JsonReply(200, job)};
  const Want post{"POST", kExports + "/12/ship", R"({"tracking":"1Z999"})"};
  // Blanks around the tracking number are cut before it is checked and sent: "  ab  " leaves two
  // characters, which counts as missing, and 1Z999 between a blank and a tab is sent bare. The id
  // "012" is refused for its leading zero. Under -o json the done message becomes a second
  // document after the job.
  const Case cases[] = {
      refused("two characters in blanks", {"admin", "exports", "ship", "12", "--tracking", "  ab  "},
              "--tracking is required"),
      refused("no tracking", {"admin", "exports", "ship", "12"}, "--tracking is required"),
      refused("a bad id", {"admin", "exports", "ship", "012", "--tracking", "1Z999"},
              "export id wants a numeric id, not \"012\" (list them first)"),
      {"the job, then the done message",
       {"admin", "exports", "ship", "12", "--tracking", " 1Z999\t"},
       {shipped},
       {post},
       0,
       "",
       "admin_exports/ship.table"},
      {"json: the job, then a second document",
       {"admin", "exports", "ship", "12", "--tracking", "1Z999", "-o", "json"},
       {shipped},
       {post},
       0,
       "",
       "admin_exports/ship.json"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
