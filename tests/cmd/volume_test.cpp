// The volume family's lifecycle commands: list, show, create, delete, grow, shrink and
// free-space, with the resident agent's way for delete and free-space.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using velx::testing::AgentAnswer;
using velx::testing::AgentWant;
using velx::testing::Case;
using velx::testing::FakeAgent;
using velx::testing::JsonReply;
using velx::testing::Outcome;
using velx::testing::Reply;
using velx::testing::Route;
using velx::testing::Sequence;
using velx::testing::UsageHint;
using velx::testing::W;
using velx::testing::Want;
using velx::testing::WhoamiRoute;
using Json = nlohmann::json;

// The commands take a volume by name or id and find it in this list, so it comes first even when a
// delete or shrink is then refused. Checks on the flags of create run without it.
const Want kList{"GET", "/v1/volumes"};
// Asked only when an agent answered auth.status, to compare the account of this profile with the
// one the agent is signed in to.
const Want kWhoami{"POST", "/v1/auth/whoami"};
// The first call to an agent. An agent of another account gets this call and no other; the work
// then goes to the control plane.
const AgentWant kAuthStatus{"auth.status"};

class VolumeCommandsTest : public velx::testing::CommandTest {
 protected:
  // The profile is saved after the base set-up, so the tests of this class start signed in;
  // SignedOutVolumeTest covers the other state.
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile();
  }

  // The volume photos (id 12, 100 GB) with an appliance that runs as velx-photos.
  Route volumes() const {
    // The two volumes differ in the part that picks the path: photos has an appliance, so delete
    // asks the agent, while notes has null and goes straight to the control plane. The sizes are
    // written as floating-point JSON numbers, and 1e11 has to print as 100.0 GB.
    return {"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([
      {"id": 12, "name": "photos", "size_bytes": 1e11, "presentation_type": "smb",
       "appliance": {"container": "velx-photos", "state": "running"}},
      {"id": 5, "name": "notes", "size_bytes": 2e9, "presentation_type": "nfs",
       "appliance": null}])"))};
  }
};

// The same four volumes are printed in each format and compared with golden files. The commands
// also use the names vol and volumes, so the aliases are covered along the way.
TEST_F(VolumeCommandsTest, ListInEachFormat) {
  // The values are picked for their edges. The id 9007199254740993 is 2^53 + 1, which a double
  // can't hold and would turn into ...992. The appliances are empty, null, with a blank state next
  // to a status, and with a number as state. Encryption appears as null and with a capital, and
  // the last volume has no size.
  const Json listed = Json::parse(R"([
    {"id": 12, "name": "photos", "size_bytes": 1e11, "presentation_type": "smb",
     "encryption": "customer", "appliance": {}, "resize": {"phase": "copying"}},
    {"id": 3, "name": "docs", "size_bytes": 2500000000, "presentation_type": "nfs",
     "encryption": null, "appliance": null},
    {"id": 9007199254740993, "name": "media", "size_bytes": 1099511627776,
     "presentation_type": "iscsi", "encryption": "none",
     "appliance": {"state": "", "status": "online", "name": "velx-media"}},
    {"id": 4, "name": "logs", "presentation_type": "smb", "encryption": "Customer",
     "appliance": {"state": 5, "name": "velx-logs"}}])");
  const std::vector<Route> some = {{"GET", "/v1/volumes", JsonReply(200, listed)}};
  const std::vector<Route> none = {{"GET", "/v1/volumes", JsonReply(200, Json::array())}};
  // An empty list prints its hint only in a table that is not quiet. JSON must still print [] so
  // that a reader gets a valid document, and plain prints nothing, which is zero rows.
  const Case cases[] = {
      {"table, with the resize after it", {"volume", "list"}, some, {kList}, 0, "",
       "volume_list/four.table"},
      {"plain", {"vol", "list", "-o", "plain"}, some, {kList}, 0, "", "volume_list/four.plain"},
      {"json is the control plane's list", {"volumes", "list", "-o", "json"}, some, {kList}, 0,
       "", "volume_list/four.json"},
      {"none, table", {"volume", "list"}, none, {kList}, 0,
       W("no volumes yet: `velx volume create <name> --size 100GB --type nfs`\n")},
      {"none, quiet", {"volume", "list", "--quiet"}, none, {kList}, 0, ""},
      {"none, json", {"volume", "list", "-o", "json"}, none, {kList}, 0, "[]\n"},
      {"none, plain", {"volume", "list", "-o", "plain"}, none, {kList}, 0, ""},
  };
  RunCases(cases);
}

// A list answer of another shape is told in the program's words, naming the request once.
TEST_F(VolumeCommandsTest, AListAnswerOfAnotherShape) {
  struct Shape {
    const char* body;
    std::string err;
  };
  // From the outside in: not an array, an array with an item that is no object, and an object
  // whose id is a string. The further in the problem lies, the more the message says, down to the
  // field's name.
  const Shape shapes[] = {
      {"{}", "GET /v1/volumes: the answer is not a list of volumes"},
      {"5", "GET /v1/volumes: the answer is not a list of volumes"},
      {"[1]", "GET /v1/volumes: an item of the answer is not a volume"},
      {R"([{"id": "x"}])", "GET /v1/volumes: volume field id: not a 64-bit whole number"},
  };
  for (const Shape& s : shapes) {
    // The body is handed over as raw text, not through JsonReply, so it reaches the command
    // exactly as written. The command is show, yet the list is the only request: the status needs
    // an id from a list that could be read.
    RunCase({.label = s.body,
             .args = {"volume", "show", "photos"},
             .routes = {{"GET", "/v1/volumes", velx::testing::Reply{200, s.body, {}, {}}}},
             .requests = {{"GET", "/v1/volumes"}},
             .code = 1,
             .err = W("velx: " + s.err + "\n")});
  }
}

TEST_F(VolumeCommandsTest, ShowPrintsTheStatusWithTheVolumeOrTheRecordAlone) {
  // The golden document is both the server's reply and the expected JSON output, so the case fails
  // if the command drops, adds or rewrites a field on the way.
  const std::string doc = velx::testing::Golden("volume_status/full.json");
  // The record has to carry enough for the fallback, which prints it without a status. Its size is
  // 100 times 1073741824, a whole 100 GiB.
  const Route list = {"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([
    {"id": 12, "name": "photos", "size_bytes": 107374182400, "presentation_type": "nfs",
     "encryption": "customer", "created_at": "2026-01-02T03:04:05Z", "nbd_device": "/dev/nbd3",
     "storage_target_id": 3, "appliance": {"container": "velx-photos"}}])"))};
  const Want status{"GET", "/v1/volumes/12/status"};
  const Route answered = {"GET", "/v1/volumes/12/status", Reply{200, doc, {}, {}}};
  // A 503 on the status must not fail the command. It prints the record from the list, ends with
  // code 0 and writes no error.
  const Route failing = {"GET", "/v1/volumes/12/status", JsonReply(503, {{"detail", "busy"}})};
  // The last case names the volume by its id, 12, and still expects the list first, so an id is
  // looked up in the same way as a name.
  const Case cases[] = {
      {"the status with the volume's rows", {"volume", "show", "photos"}, {list, answered},
       {kList, status}, 0, "", "volume_show/status.table"},
      {"json prints the status as it came", {"volume", "show", "photos", "-o", "json"},
       {list, answered}, {kList, status}, 0, "", "volume_status/full.json"},
      {"a failing status shows the record, unreported", {"volume", "show", "photos"},
       {list, failing}, {kList, status}, 0, "", "volume_show/record.table"},
      {"json of the record alone", {"volume", "show", "12", "-o", "json"}, {list, failing},
       {kList, status}, 0, "", "volume_show/record.json"},
  };
  RunCases(cases);
}

TEST_F(VolumeCommandsTest, CreateSendsWhatTheFlagsSay) {
  // The reply is the same whatever was sent: 50GiB and smb. The success line is made from it, so
  // it says 53.7 GB and smb even in the cases that ask for 2GiB or nfs; what the flags did shows
  // in the request body.
  const Route created = {"POST", "/v1/volumes",
                         JsonReply(200, {{"name", "photos"},
                                         {"size_bytes", 53687091200},
                                         {"presentation_type", "smb"}})};
  // The bodies are given as literal text with their keys in alphabetical order and no spaces. A
  // new field has to be put in its alphabetical place.
  auto post = [](const char* body) { return Want{"POST", "/v1/volumes", body}; };
  const std::string done = W(
      "created volume photos (53.7 GB, smb). Next: `velx appliance deploy photos` to run it on a "
      "computer.\n");
  // The notice belongs to a volume with a customer key and follows the success line. The key
  // directory depends on kSelfHosted, so the expected text is put together to suit either build.
  const std::string keyNotice =
      W("Encrypted with a key only you hold: `velx appliance deploy photos` creates the key file "
        "on the computer that runs the appliance (~/") +
      (velx::testing::kSelfHosted ? ".velx-selfhosted" : ".velx") +
      "/<container>.key). vellumix has no copy. Lose that file and the volume is unrecoverable, "
      "by anyone: back it up.\n";
  // 1.5GB is 1500000000 bytes, about 1.4 GiB, so it goes up to 2GiB, which is 2147483648 bytes or
  // 2.1 GB. The size is never rounded down, as the volume would then be smaller than asked for.
  const std::string rounded =
      "1.5GB is not a whole GiB; volumes come in whole GiB -- creating 2GiB (2.1 GB)\n";
  // The values none and off both leave encryption out of the body, while no flag sends "customer".
  // A level of 0 is sent, so "given" isn't judged by the value being non-zero. The type " NFS " is
  // trimmed and put in lower case. 9223372036.8GB fits in 63 bits itself, but its next whole GiB
  // is 2^63, one more than a signed 64-bit count holds.
  const Case cases[] = {
      {"whole GiB, no encryption",
       {"volume", "create", "photos", "--size", "50GiB", "--encryption", "none"},
       {created},
       {post(R"({"name":"photos","presentation_type":"smb","retention_days":30,)"
             R"("size_bytes":53687091200})")},
       0,
       done},
      {"rounded up to whole GiB",
       {"volume", "create", "photos", "--size", "1.5GB", "--encryption", "off"},
       {created},
       {post(R"({"name":"photos","presentation_type":"smb","retention_days":30,)"
             R"("size_bytes":2147483648})")},
       0,
       rounded + done},
      {"the default is a customer key, with its notice",
       {"volume", "create", "photos", "--size", "50GiB", "--type", " NFS "},
       {created},
       {post(R"({"encryption":"customer","name":"photos","presentation_type":"nfs",)"
             R"("retention_days":30,"size_bytes":53687091200})")},
       0,
       done + keyNotice},
      {"the settings flags are sent only when given",
       {"volume", "create", "photos", "--size", "50GiB", "--encryption", "none", "--store", "3",
        "--compression", "off", "--compression-level", "0", "--writeback", "files",
        "--retention-days", "14", "--no-reclaim"},
       {created},
       {post(R"({"compression":"off","compression_level":0,"name":"photos",)"
             R"("presentation_type":"smb","reclaim":false,"retention_days":14,)"
             R"("size_bytes":53687091200,"storage_target_id":3,"writeback_profile":"files"})")},
       0,
       done},
      {"the rounding notice comes before the type refusal",
       {"volume", "create", "photos", "--size", "10GB", "--type", "tape"},
       {},
       {},
       2,
       "10GB is not a whole GiB; volumes come in whole GiB -- creating 10GiB (10.7 GB)\n",
       "",
       W("velx: --type \"tape\": use nfs, smb, iscsi, none or nfs+smb\n")},
      {"a size whose whole GiB a 64-bit count cannot hold",
       {"volume", "create", "photos", "--size", "9223372036.8GB"},
       {},
       {},
       2,
       "",
       "",
       W("velx: size \"9223372036.8GB\" is out of range\n")},
      {"--store 0",
       {"volume", "create", "photos", "--size", "50GiB", "--store", "0"},
       {},
       {},
       2,
       "",
       "",
       W("velx: --store wants a store id (see: velx store list)\n")},
      {"a bad name",
       {"volume", "create", "my photos", "--size", "50GiB"},
       {},
       {},
       2,
       "",
       "",
       W("velx: volume name \"my photos\": letters, digits, - and _ only, 1 to 64 characters\n")},
      {"retention out of range",
       {"volume", "create", "photos", "--size", "50GiB", "--retention-days", "61"},
       {},
       {},
       2,
       "",
       "",
       W("velx: retention days 61: a number from 7 to 60\n")},
      {"json prints the answer alone",
       {"volume", "create", "photos", "--size", "50GiB", "-o", "json"},
       {created},
       {post(R"({"encryption":"customer","name":"photos","presentation_type":"smb",)"
             R"("retention_days":30,"size_bytes":53687091200})")},
       0,
       "{\n  \"name\": \"photos\",\n  \"presentation_type\": \"smb\",\n  \"size_bytes\": "
       "53687091200\n}\n"},
  };
  RunCases(cases);
}

// A profile of the control plane without a token.
class SignedOutVolumeTest : public velx::testing::CommandTest {
 protected:
  // An empty token saved after the base set-up leaves a known control plane with nobody signed in.
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "");
  }
};

// create asks for the client before it checks anything; the deleted-volume commands check the
// id they were given first.
TEST_F(SignedOutVolumeTest, TheSignInIsAskedForInItsPlace) {
  const std::string notLoggedIn = W("velx: not logged in: run `velx auth login` first\n");
  // The create case has a bad name as well, and code 3 shows that the sign-in was reported first.
  // The restore and purge ids are refused with code 2 in the same state, so that check comes
  // earlier. An id must be above zero and have no leading zero: 012 is refused, not read as 12.
  const Case cases[] = {
      {"create", {"volume", "create", "my photos", "--size", "1"}, {}, {}, 3, "", "", notLoggedIn},
      {"restore, once the id passed", {"volume", "deleted", "restore", "12"}, {}, {}, 3, "", "",
       notLoggedIn},
      {"restore of a bad id", {"volume", "deleted", "restore", "012"}, {}, {}, 2, "", "",
       W("velx: velx volume deleted restore wants a numeric id, not \"012\" (list them "
         "first)\n")},
      {"purge of a bad id", {"volume", "deleted", "purge", "0"}, {}, {}, 2, "", "",
       W("velx: velx volume deleted purge wants a numeric id, not \"0\" (list them first)\n")},
  };
  RunCases(cases);
}

TEST_F(VolumeCommandsTest, DeleteThroughTheAgentOrTheControlPlane) {
  const std::string question = W(
      "velx: Delete volume photos (100.0 GB)? The appliance is disconnected; data stays "
      "restorable until purged. (add --yes to confirm non-interactively)\n");
  // Printed before the agent gives its result, so it is also expected where the agent then fails
  // or lacks the method. It is absent from JSON output, which holds the answer alone.
  const std::string viaAgent =
      ("deleting photos through the Vellumix agent on this computer: unmount, stop its appliance "
      "velx-photos once its last writes reach the vault, then delete…\n");
  const std::string deleted =
      W("deleted volume photos; `velx volume deleted list` shows it until purged\n");
  // Only a delete on the control plane ends with this, and only for a volume with an appliance.
  // After a delete through the agent it would be wrong, since the agent has dealt with the
  // appliance itself.
  const std::string cleanup = W(
      "Its appliance is still on the computer that ran it: `velx appliance cleanup --names "
      "photos` prints the steps to clear it.\n");
  // The wildcard serves both volume ids and the forms with a query such as ?force=true. The exact
  // path is checked by the expected requests instead.
  const Route gone = {"DELETE", "/v1/volumes/*", Reply{204, "", {}, {}}};
  const Want del{"DELETE", "/v1/volumes/12"};
  // Here force is a parameter that is always sent, false included. On the control plane it is a
  // query that appears only when the flag was given.
  const AgentWant remove{"volumes.remove", {{"volume_id", 12}, {"force", false}}};
  // Two agent failures lead different ways. An unknown method means the agent can't do it, so the
  // control plane deletes instead. An error from the method itself, such as a resize under way,
  // ends the command with code 1 and no DELETE, because falling back would get round the agent's
  // refusal. With no --yes and no terminal the command stops with code 5 before it calls the
  // agent.
  const Case cases[] = {
      {.label = "no --yes and no terminal",
       .args = {"volume", "delete", "photos"},
       .routes = {volumes()},
       .requests = {kList},
       .code = 5,
       .err = question,
       .agent = OurAgent()},
      {.label = "the agent removes the appliance",
       .args = {"volume", "delete", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = viaAgent + deleted +
              "its appliance velx-photos is removed from this computer (its state volume stays "
              "for a restore within the grace period)\n",
       .agent = OurAgent({{"volumes.remove", AgentAnswer::Result({{"appliance_removed", true}})}}),
       .agentCalls = {kAuthStatus, remove}},
      {.label = "the agent's note, and --force passed on",
       .args = {"volume", "delete", "photos", "--yes", "--force"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = viaAgent + deleted + "the appliance was already gone\n",
       .agent = OurAgent({{"volumes.remove",
                           AgentAnswer::Result({{"appliance_removed", false},
                                                {"note", "the appliance was already gone"}})}}),
       .agentCalls = {kAuthStatus,
                      {"volumes.remove", {{"volume_id", 12}, {"force", true}}}}},
      {.label = "a resize stops the delete",
       .args = {"volume", "delete", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .code = 1,
       .out = viaAgent,
       .err = W("velx: photos is being resized (step 2 of 5, copying) (--force deletes it "
                "anyway)\n"),
       .agent = OurAgent({{"volumes.remove",
                           AgentAnswer::Error(-32002,
                                              "photos is being resized (step 2 of 5, copying)")}}),
       .agentCalls = {kAuthStatus, remove}},
      {.label = "an agent without the method",
       .args = {"volume", "delete", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute(), gone},
       .requests = {kList, kWhoami, del},
       .out = viaAgent +
              "the local agent could not do it (unknown method volumes.remove); deleting on the "
              "control plane\n" +
              deleted + cleanup,
       .agent = OurAgent(),
       .agentCalls = {kAuthStatus, remove}},
      {.label = "no agent: the control plane, silently",
       .args = {"volume", "delete", "photos", "--yes"},
       .routes = {volumes(), gone},
       .requests = {kList, del},
       .out = deleted + cleanup},
      {.label = "an agent of another account",
       .args = {"volume", "delete", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute(), gone},
       .requests = {kList, kWhoami, del},
       .out = W("the Vellumix app on this computer is signed in to another account "
                "(bob@example.test at " +
                cp().Base() + "); doing this on the control plane instead\n") +
              deleted + cleanup,
       .agent = [this](FakeAgent& agent) { agent.SignedIn("bob@example.test", cp().Base()); },
       .agentCalls = {kAuthStatus}},
      {.label = "--storage-gone wins over --force and never asks the agent",
       .args = {"volume", "delete", "photos", "--yes", "--storage-gone", "--force"},
       .routes = {volumes(), gone},
       .requests = {kList, {"DELETE", "/v1/volumes/12?storage_gone=1"}},
       .out = deleted + cleanup,
       .agent = OurAgent()},
      {.label = "no appliance: no agent and no cleanup notice",
       .args = {"volume", "delete", "notes", "--yes", "--force"},
       .routes = {volumes(), gone},
       .requests = {kList, {"DELETE", "/v1/volumes/5?force=true"}},
       .out = W("deleted volume notes; `velx volume deleted list` shows it until purged\n"),
       .agent = OurAgent()},
      {.label = "json prints the agent's answer",
       .args = {"volume", "delete", "photos", "--yes", "-o", "json"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = "{\n  \"appliance_removed\": true\n}\n",
       .agent = OurAgent({{"volumes.remove", AgentAnswer::Result({{"appliance_removed", true}})}}),
       .agentCalls = {kAuthStatus, remove}},
  };
  RunCases(cases);
}

TEST_F(VolumeCommandsTest, GrowAndShrinkInWholeGiB) {
  // Sizes here are never rounded, unlike in create: 100GB is about 93.1 GiB, so both neighbours
  // are offered, 93GiB and 94GiB. That check comes before the question, so nobody confirms a size
  // that is then refused. Growing asks nothing. The question at a terminal goes to the error
  // stream, which keeps the output free for the answer.
  const Case cases[] = {
      {"grow prints the answer's output",
       {"volume", "grow", "photos", "200GiB"},
       {volumes(), {"POST", "/v1/volumes/12/grow", JsonReply(200, {{"output", "grown\n"}})}},
       {kList, {"POST", "/v1/volumes/12/grow", R"({"size_bytes":214748364800})"}},
       0,
       "grown\n"},
      {"shrink refuses a size that is no whole GiB before asking",
       {"volume", "shrink", "photos", "100GB"},
       {volumes()},
       {kList},
       2,
       "",
       "",
       W("velx: a volume grows and shrinks in whole GiB: \"100GB\" is not one -- use 93GiB or "
         "94GiB\n")},
      {"shrink asks first",
       {"volume", "shrink", "photos", "50GiB"},
       {volumes()},
       {kList},
       5,
       "",
       "",
       W("velx: Shrink photos to 50GiB? The filesystem inside must already fit. (add --yes to "
         "confirm non-interactively)\n")},
      {"shrink, confirmed at the terminal, prints an answer without text as JSON",
       {"volume", "shrink", "photos", "50GiB"},
       {volumes(), {"POST", "/v1/volumes/12/shrink", JsonReply(200, {{"size_bytes", 1}})}},
       {kList, {"POST", "/v1/volumes/12/shrink", R"({"size_bytes":53687091200})"}},
       0,
       "{\n  \"size_bytes\": 1\n}\n",
       "",
       "Shrink photos to 50GiB? The filesystem inside must already fit. [y/N] ",
       "yes\n",
       true},
  };
  RunCases(cases);
}

TEST_F(VolumeCommandsTest, FreeSpaceThroughTheAgentOrByUploadingFirst) {
  const std::string uploading = "uploading what photos still holds…\n";
  // The amount comes from cache_used_bytes in the answer to free-space, 5.4e9, shown as 5.4 GB.
  // The agent's way reads freed_bytes and has a line of its own.
  const std::string freed =
      "photos: 5.4 GB given back to its computer; its share is back in about a minute (mount it "
      "again where it was mounted)\n";
  const Want flush{"POST", "/v1/volumes/12/flush", "{}"};
  const Want status{"GET", "/v1/volumes/12/status"};
  const Want free{"POST", "/v1/volumes/12/free-space", "{}"};
  // A failed read, a status without sync, blocks still waiting, then none; each case reads the
  // sequence from its start.
  auto controlPlane = [this] {
    // The four status replies match the four status reads expected below. Only a count that is
    // there and is 0 may end the wait: a 502 or a status without sync doesn't prove that the
    // blocks were uploaded, and freeing the cache then could lose writes.
    return std::vector<Route>{
      volumes(),
      WhoamiRoute(),
      {"POST", "/v1/volumes/12/flush", JsonReply(200, Json::object())},
      Sequence("GET", "/v1/volumes/12/status",
               {JsonReply(502, {{"detail", "down"}}), JsonReply(200, {{"appliance", {}}}),
                JsonReply(200, {{"sync", {{"local", {{"DIRTY_BLOCKS", 3}}}}}}),
                JsonReply(200, {{"sync", {{"local", {{"DIRTY_BLOCKS", 0}}}}}})}),
      {"POST", "/v1/volumes/12/free-space", JsonReply(200, {{"cache_used_bytes", 5.4e9}})}};
  };
  // The order is the point: flush, then read the status until nothing waits, and only then free
  // the space.
  const std::vector<Want> uploaded = {kList, flush, status, status, status, status, free};
  // With an agent present the account check comes between the list and the flush. The copy starts
  // at begin() + 1 because kList is already in place and is expected once.
  std::vector<Want> checkedThenUploaded = {kList, kWhoami};
  checkedThenUploaded.insert(checkedThenUploaded.end(), uploaded.begin() + 1, uploaded.end());
  const AgentWant freeSpace{"volumes.free_space", {{"volume_id", 12}}};
  // An agent without the method leads to the upload path with no notice, whereas delete announces
  // its fallback. An agent that refuses because of a resize ends the command with code 1 and no
  // flush. Without --yes it stops at the question with code 5, after the list and before the agent
  // is called.
  const Case cases[] = {
      {.label = "through the agent",
       .args = {"volume", "free-space", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .out = "photos: 5.4 GB given back to this computer\n",
       .agent = OurAgent({{"volumes.free_space", AgentAnswer::Result({{"freed_bytes", 5.4e9}})}}),
       .agentCalls = {kAuthStatus, freeSpace}},
      {.label = "no agent: flushed, polled until nothing is left, then freed",
       .args = {"volume", "free-space", "photos", "--yes"},
       .routes = controlPlane(),
       .requests = uploaded,
       .out = uploading + freed},
      {.label = "an agent without the method",
       .args = {"volume", "free-space", "photos", "--yes"},
       .routes = controlPlane(),
       .requests = checkedThenUploaded,
       .out = uploading + freed,
       .agent = OurAgent(),
       .agentCalls = {kAuthStatus, freeSpace}},
      {.label = "any other agent failure ends it",
       .args = {"volume", "free-space", "photos", "--yes"},
       .routes = {volumes(), WhoamiRoute()},
       .requests = {kList, kWhoami},
       .code = 1,
       .err = W("velx: photos is being resized (step 1 of 5, flushing)\n"),
       .agent = OurAgent({{"volumes.free_space",
                           AgentAnswer::Error(-32002,
                                              "photos is being resized (step 1 of 5, flushing)")}}),
       .agentCalls = {kAuthStatus, freeSpace}},
      {.label = "not confirmed",
       .args = {"volume", "free-space", "photos"},
       .routes = {volumes()},
       .requests = {kList},
       .code = 5,
       .err = W("velx: Free up space: photos is flushed, its appliance restarts without its "
                "cache (the share is away for about a minute) and reads come from the vault "
                "until cached again. Continue? (add --yes to confirm non-interactively)\n"),
       .agent = OurAgent()},
  };
  RunCases(cases);
}

TEST_F(VolumeCommandsTest, FreeSpaceGivesUpAtItsDeadline) {
  // This test calls Run directly to set its own times first, so it registers the routes itself
  // instead of passing them in a Case.
  cp().Route("GET", "/v1/volumes", volumes().reply);
  cp().Route("POST", "/v1/volumes/12/flush", JsonReply(200, Json::object()));
  // The count is the string "5", not a number, and never changes. It must count as blocks still
  // waiting; taken for 0, it would let the command go on to free the space.
  cp().Route("GET", "/v1/volumes/12/status",
             JsonReply(200, {{"sync", {{"local", {{"DIRTY_BLOCKS", "5"}}}}}}));
  // Set before the command runs. A read every 20 ms within 1000 ms leaves room for some 50 reads,
  // far more than the two that are checked for.
  settings.freeSpacePoll = std::chrono::milliseconds(20);
  // Long enough for more than one read on a loaded machine.
  settings.freeSpaceDeadline = std::chrono::milliseconds(1000);
  Outcome o = Run({"volume", "free-space", "photos", "--yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "uploading what photos still holds…\n");
  // The message speaks of an hour even though the deadline here is a second, so its wording
  // doesn't depend on the setting.
  EXPECT_EQ(o.err, W("velx: photos still has blocks to upload after an hour; try again later\n"));
  // Polled until the deadline, and nothing freed.
  EXPECT_GE(cp().Requests("GET", "/v1/volumes/12/status").size(), 2u);
  // Nothing may be freed after giving up, because the blocks still waiting are held in the cache
  // that free-space clears.
  EXPECT_TRUE(cp().Requests("POST", "/v1/volumes/12/free-space").empty());
}

}  // namespace
}  // namespace velx::cmd
