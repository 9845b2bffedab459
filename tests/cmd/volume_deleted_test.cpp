// The deleted-volume commands: deleted list, restore and purge, and rediscover.
#include "cmd/volume_deleted.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::Route;
using velx::testing::W;
using velx::testing::Want;
using Json = nlohmann::json;

class DeletedVolumesTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so without this line the base fixture's own
    // preparation would be skipped.
    CommandTest::SetUp();
    SaveProfile();
  }
};

// A suite of its own, because GoogleTest does not allow TEST and TEST_F under one suite name; the
// label needs just a parsed entry and no fixture.
TEST(DeletedTypeLabel, TypeAndEncryption) {
  struct Row {
    const char* entry;
    const char* want;
  };
  // The type leads: when it is missing, empty or null the label is "-", even for an encrypted
  // volume. The suffix needs exactly "customer", so "Customer" gives plain iscsi. An entry that is
  // not an object must give "-" and not throw.
  for (const Row& r : {
           Row{R"({"presentation_type": "smb", "encryption": "customer"})", "smb, encrypted"},
           Row{R"({"presentation_type": "nfs", "encryption": "none"})", "nfs"},
           Row{R"({"presentation_type": "iscsi", "encryption": "Customer"})", "iscsi"},
           Row{R"({"encryption": "customer"})", "-"},
           Row{R"({"presentation_type": "", "encryption": "customer"})", "-"},
           Row{R"({"presentation_type": null})", "-"},
           Row{R"("not an object")", "-"},
       }) {
    SCOPED_TRACE(r.entry);
    EXPECT_EQ(deletedTypeLabel(Json::parse(r.entry)), r.want);
  }
}

TEST_F(DeletedVolumesTest, ListInEachFormat) {
  // The sizes come once as a floating-point number, 1e11, and once as an integer beyond 32 bits,
  // 5000000000. The second entry has no type and the third is no object, and the list has to cope
  // with both.
  const Json some = Json::parse(R"({"deleted_volumes": [
    {"name": "photos", "id": 12, "size_bytes": 1e11, "presentation_type": "smb",
     "encryption": "customer", "deleted_at": "2026-02-01T10:00:00Z"},
    {"name": "found", "id": 40, "size_bytes": 5000000000, "encryption": "customer",
     "deleted_at": "2026-02-03T08:00:00Z"},
    "not an object"]})");
  const Json none = {{"deleted_volumes", Json::array()}};
  const Want list{"GET", "/v1/volumes/deleted/list"};
  const std::vector<Route> someRoutes = {{"GET", "/v1/volumes/deleted/list", JsonReply(200, some)}};
  const std::vector<Route> noneRoutes = {{"GET", "/v1/volumes/deleted/list", JsonReply(200, none)}};
  // --usage adds ?usage=1 to the request; the canned reply is the same, so the same table is
  // expected. The notice for an empty list appears in table and plain form, is dropped by --quiet,
  // and gives way to the answer itself in json.
  const Case cases[] = {
      {"table", {"volume", "deleted", "list"}, someRoutes, {list}, 0, "",
       "volume_deleted/list.table"},
      {"plain", {"volume", "deleted", "list", "-o", "plain"}, someRoutes, {list}, 0, "",
       "volume_deleted/list.plain"},
      {"json is the control plane's answer", {"volume", "deleted", "list", "-o", "json"},
       someRoutes, {list}, 0, "", "volume_deleted/list.json"},
      {"--usage changes only the request", {"volume", "deleted", "list", "--usage"}, someRoutes,
       {{"GET", "/v1/volumes/deleted/list?usage=1"}}, 0, "", "volume_deleted/list.table"},
      {"none", {"volume", "deleted", "list"}, noneRoutes, {list}, 0, "no deleted volumes\n"},
      {"none, quiet", {"volume", "deleted", "list", "--quiet"}, noneRoutes, {list}, 0, ""},
      {"none, plain", {"volume", "deleted", "list", "-o", "plain"}, noneRoutes, {list}, 0,
       "no deleted volumes\n"},
      {"none, json", {"volume", "deleted", "list", "-o", "json"}, noneRoutes, {list}, 0,
       "{\n  \"deleted_volumes\": []\n}\n"},
  };
  RunCases(cases);
}

TEST_F(DeletedVolumesTest, RestoreWithOrWithoutAType) {
  const Route restored = {"POST", "/v1/volumes/deleted/12/restore",
                          JsonReply(200, {{"name", "photos"}, {"id", 12}})};
  // The body is part of what is expected: "{}" shows that no type was sent.
  auto post = [](const char* body) {
    return Want{"POST", "/v1/volumes/deleted/12/restore", body};
  };
  // Shared by the cases with and without --type, so giving a type must not alter the text.
  const std::string done = W(
      "restored volume photos\n"
      "Next: `velx appliance deploy photos --rebuild` and run the printed command. The delete "
      "revoked its appliance's identity, so an appliance started from its old state cannot "
      "connect; the state volume and the key file can stay.\n");
  // An empty --type differs from none given: it is refused with 2 before any request, while
  // leaving it out sends "{}". The word none is refused too, although the message of
  // checkPresentation offers it. A 404 ends with 4 and shows the reply's detail. The json output
  // has id before name, though the reply was built the other way round, because nlohmann::json
  // keeps object keys sorted.
  const Case cases[] = {
      {"as it was", {"volume", "deleted", "restore", "12"}, {restored}, {post("{}")}, 0, done},
      {"--type is trimmed and lower-cased", {"volume", "deleted", "restore", "12", "--type", " NFS"},
       {restored}, {post(R"({"presentation_type":"nfs"})")}, 0, done},
      {"--type none", {"volume", "deleted", "restore", "12", "--type", "none"}, {}, {}, 2, "", "",
       W("velx: --type \"none\": use smb, nfs or iscsi\n")},
      {"an empty --type", {"volume", "deleted", "restore", "12", "--type", ""}, {}, {}, 2, "", "",
       W("velx: --type \"\": use smb, nfs or iscsi\n")},
      {"json prints the answer alone", {"volume", "deleted", "restore", "12", "-o", "json"},
       {restored}, {post("{}")}, 0, "{\n  \"id\": 12,\n  \"name\": \"photos\"\n}\n"},
      {"the control plane refuses", {"volume", "deleted", "restore", "99"},
       {{"POST", "/v1/volumes/deleted/99/restore", JsonReply(404, {{"detail", "no such volume"}})}},
       {{"POST", "/v1/volumes/deleted/99/restore", "{}"}}, 4, "", "",
       W("velx: not found: no such volume\n")},
  };
  RunCases(cases);
}

TEST_F(DeletedVolumesTest, PurgeSaysWhatHappened) {
  const Want data{"DELETE", "/v1/volumes/deleted/12/data"};
  auto answering = [](const Json& answer) {
    return std::vector<Route>{{"DELETE", "/v1/volumes/deleted/12/**", JsonReply(200, answer)}};
  };
  // Unconfirmed, the command ends with 5 and sends nothing. retention_held outranks storage_gone:
  // the third case sets both and must report 4 removed and 1200 still held. Testing storage_gone
  // first would announce a closed record while objects remain.
  const Case cases[] = {
      {"not confirmed", {"volume", "deleted", "purge", "12"}, {}, {}, 5, "", "",
       W("velx: Purge deleted volume 12? Every restore point is destroyed; this cannot be undone. "
         "(add --yes to confirm non-interactively)\n")},
      {"purged", {"volume", "deleted", "purge", "12", "--yes"}, answering({{"removed", 4}}),
       {data}, 0, "purged 12\n"},
      {"the retention lock comes first",
       {"volume", "deleted", "purge", "12", "--yes"},
       answering({{"retention_held", true}, {"storage_gone", true}, {"removed", 4},
                  {"remaining", 1200}}),
       {data}, 0,
       W("purge of 12 started: 4 object(s) removed, 1200 still held by the retention lock that "
         "protects backups from deletion. They go when that lock ends; until then the volume "
         "stays in `velx volume deleted list`.\n")},
      {"the storage was gone",
       {"volume", "deleted", "purge", "12", "--yes", "--records-only"},
       answering({{"storage_gone", true}}),
       {{"DELETE", "/v1/volumes/deleted/12/data/records-only"}}, 0,
       "closed the record of 12: its storage was already gone, nothing was left to destroy\n"},
      {"json prints the answer", {"volume", "deleted", "purge", "12", "--yes", "-o", "json"},
       answering({{"removed", 4}}), {data}, 0, "{\n  \"removed\": 4\n}\n"},
  };
  RunCases(cases);
}

TEST_F(DeletedVolumesTest, RediscoverSaysWhatItFound) {
  const Want post{"POST", "/v1/volumes/rediscover", "{}"};
  auto answering = [](const char* answer) {
    return std::vector<Route>{
        {"POST", "/v1/volumes/rediscover", JsonReply(200, Json::parse(answer))}};
  };
  // The lists are weighed in order: added, corrected, known, then nothing at all. In the first
  // case corrected holds c, which goes unmentioned because added is not empty. Only a gets the
  // line about its type: its source is "block0", while that of b is "manifest". A list left out
  // counts as empty, so "{}" means the storage holds no volumes.
  const Case cases[] = {
      {"found, one without a recorded type",
       {"volume", "rediscover"},
       answering(R"({"added": ["a", "b"], "source": {"a": "block0", "b": "manifest"},
                     "corrected": ["c"], "known": ["d"]})"),
       {post}, 0,
       W("found 2 volume(s) in your storage (a, b), now under `velx volume deleted list`: `velx "
         "volume deleted restore <id>` the ones you want, then `velx appliance deploy <volume> "
         "--rebuild`\n"
         "a: type not recorded, listed as smb -- restore with --type nfs|iscsi if that is what it "
         "was\n")},
      {"nothing new, but some now marked encrypted",
       {"volume", "rediscover"},
       answering(R"({"added": [], "corrected": ["a", "b"], "known": ["a", "b", "c"]})"),
       {post}, 0,
       "nothing new, but a, b now marked encrypted: the key file from the computer that ran it "
       "is needed at deploy\n"},
      {"nothing new", {"volume", "rediscover"}, answering(R"({"known": ["a"]})"), {post}, 0,
       "nothing new: every volume in your storage is already listed\n"},
      {"nothing at all", {"volume", "rediscover"}, answering("{}"), {post}, 0,
       "your storage holds no volumes\n"},
      {"json prints the answer", {"volume", "rediscover", "-o", "json"},
       answering(R"({"added": ["a"]})"), {post}, 0, "{\n  \"added\": [\n    \"a\"\n  ]\n}\n"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace velx::cmd
