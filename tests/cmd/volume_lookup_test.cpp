/*
 * Checks how a volume argument turns into a record and how the values around that record are read
 * and worded. The lookup is tested through whole `volume status` runs with scripted answers, where
 * the requests made show which volume was picked and whether the deleted list was consulted. The
 * list reader is called directly against a fake server and compared with a plain parse, check and
 * convert done in the test itself. Sizes, labels and resize notices are tables of input and exact
 * text, so a change of wording has to be made here as well.
 */
#include "cmd/volume_lookup.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/strings.h"
#include "cmd/harness.h"
#include "cmd/validate.h"
#include "support/fake_control_plane.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::W;
using Json = base::Json;

// Each volume gets this same status, so the printed line cannot tell two volumes apart; only the
// requested path can.
const Json kStatus = {{"sync", {{"percent", 100}}}};

// The routes of an account with these volumes and deleted volumes.
std::vector<velx::testing::Route> account(const Json& volumes,
                                          const Json& deleted = Json::array()) {
  // The two lists differ in shape: live volumes are a bare array, deleted ones sit under
  // deleted_volumes. The star in the status route answers for any id, so a wrong pick still gets a
  // status and shows up as the wrong path.
  return {{"GET", "/v1/volumes", JsonReply(200, volumes)},
          {"GET", "/v1/volumes/deleted/list", JsonReply(200, {{"deleted_volumes", deleted}})},
          {"GET", "/v1/volumes/*/status", JsonReply(200, kStatus)}};
}

class ResolveVolumeTest : public velx::testing::CommandTest {};

// The lookup is the first step of every command that takes a volume; `volume status` shows
// which volume it found by the route it reads next.
TEST_F(ResolveVolumeTest, NameFirstThenIdThenDeletedHint) {
  SaveProfile();
  // The second volume is named 12, which is also the id of the first, so the argument 12 could
  // mean either. The last id is 2^53 + 1, which a double cannot hold: going through one would ask
  // for 9007199254740992.
  const Json volumes = Json::parse(R"([
    {"id": 12, "name": "photos", "size_bytes": 1e11},
    {"id": 3, "name": "12"},
    {"id": 9007199254740993, "name": "big"}])");
  // The item that is not an object must be passed over without hiding the deleted volume after it.
  const Json deleted = Json::parse(R"([
    "not an object",
    {"id": 7, "name": "old", "deleted_at": "2026-02-01T10:00:00Z"}])");
  auto status = [](const char* id) {
    return velx::testing::Want{"GET", std::string("/v1/volumes/") + id + "/status"};
  };
  const velx::testing::Want kList{"GET", "/v1/volumes"};
  const velx::testing::Want kDeleted{"GET", "/v1/volumes/deleted/list"};
  // The hint repeats the argument as typed. Asked for as 7, the same volume is called "7" and the
  // clean-up command gets `--names 7`, not its name old.
  const std::string oldHint = W(
      "velx: volume \"old\" was deleted on 2026-02-01T10:00:00Z (id 7). Its appliance may still be "
      "on the computer that ran it: `velx appliance cleanup --names old` prints the steps to clear "
      "it; `velx volume deleted restore 7` brings the volume back.\n");
  // A name is tried before an id, so 12 finds id 3, whereas +12 and 012 match no name and are read
  // as decimal 12. The deleted list is asked for only when the live list was read and had no
  // match. If it fails or has the wrong shape, the answer is still the plain "no volume named"
  // with exit code 4. A failing live list ends the command at once with its own error and exit
  // code.
  const Case cases[] = {
      {"a name wins over an id",
       {"volume", "status", "12"},
       account(volumes, deleted),
       {kList, status("3")},
       0,
       "Sync: 100% synced\n"},
      {"+12 is id 12",
       {"volume", "status", "+12"},
       account(volumes, deleted),
       {kList, status("12")},
       0,
       "Sync: 100% synced\n"},
      {"012 is id 12",
       {"volume", "status", "012"},
       account(volumes, deleted),
       {kList, status("12")},
       0,
       "Sync: 100% synced\n"},
      {"ids stay exact above 2^53",
       {"volume", "status", "9007199254740993"},
       account(volumes, deleted),
       {kList, status("9007199254740993")},
       0,
       "Sync: 100% synced\n"},
      {"names compare exactly",
       {"volume", "status", "Photos"},
       account(volumes),
       {kList, kDeleted},
       4,
       "",
       "",
       W("velx: no volume named \"Photos\" (yours: photos, 12, big)\n")},
      {"a deleted name",
       {"volume", "status", "old"},
       account(volumes, deleted),
       {kList, kDeleted},
       4,
       "",
       "",
       oldHint},
      {"a deleted id",
       {"volume", "status", "7"},
       account(volumes, deleted),
       {kList, kDeleted},
       4,
       "",
       "",
       W("velx: volume \"7\" was deleted on 2026-02-01T10:00:00Z (id 7). Its appliance may still "
         "be on the computer that ran it: `velx appliance cleanup --names 7` prints the steps to "
         "clear it; `velx volume deleted restore 7` brings the volume back.\n")},
      {"no volumes at all",
       {"volume", "status", "x"},
       account(Json::array()),
       {kList, kDeleted},
       4,
       "",
       "",
       W("velx: no volume named \"x\" (you have no volumes)\n")},
      {"the deleted list fails",
       {"volume", "status", "old"},
       {{"GET", "/v1/volumes", JsonReply(200, volumes)},
        {"GET", "/v1/volumes/deleted/list", JsonReply(500, {{"detail", "boom"}})}},
       {kList, kDeleted},
       4,
       "",
       "",
       W("velx: no volume named \"old\" (yours: photos, 12, big)\n")},
      {"the deleted list is no object",
       {"volume", "status", "old"},
       {{"GET", "/v1/volumes", JsonReply(200, volumes)},
        {"GET", "/v1/volumes/deleted/list", JsonReply(200, Json::array({1}))}},
       {kList, kDeleted},
       4,
       "",
       "",
       W("velx: no volume named \"old\" (yours: photos, 12, big)\n")},
      {"the list fails",
       {"volume", "status", "photos"},
       {{"GET", "/v1/volumes", JsonReply(403, {{"detail", "not yours"}})}},
       {kList},
       3,
       "",
       "",
       W("velx: forbidden: not yours\n")},
      {"a list of the wrong shape",
       {"volume", "status", "photos"},
       {{"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([{"id": 1, "name": 5}])"))}},
       {kList},
       1,
       "",
       "",
       W("velx: GET /v1/volumes: volume field name: not a text\n")},
  };
  RunCases(cases);
}

TEST(VolumeRecordTest, ReDecodesBothWays) {
  std::vector<volume> vs;
  // The null encryption must leave the optional empty, and the unknown field must be ignored, not
  // refused.
  reDecode(Json::parse(R"([{"id": 9007199254740993, "name": "a", "size_bytes": 5,
      "encryption": null, "storage_target_id": 4, "appliance": {"state": "ok"},
      "unknown": [1]}])"),
           vs);
  ASSERT_EQ(vs.size(), 1u);
  EXPECT_EQ(vs[0].ID, 9007199254740993);
  EXPECT_EQ(vs[0].SizeBytes, 5.0);
  EXPECT_FALSE(vs[0].Encryption.has_value());
  EXPECT_EQ(vs[0].StorageTargetID, 4);
  EXPECT_EQ(volPath(vs[0], "/status"), "/v1/volumes/9007199254740993/status");

  // Writing the record back gives unset fields as null: encryption, which was null in the input,
  // and resize, which was not there at all.
  Json back;
  reDecode(vs[0], back);
  EXPECT_EQ(back["id"], Json(9007199254740993));
  EXPECT_TRUE(back["encryption"].is_null());
  EXPECT_EQ(back["appliance"], Json({{"state", "ok"}}));
  EXPECT_TRUE(back["resize"].is_null());
}

// A list is converted from the parsed answer directly; each record must be the one that
// writing the answer out and reading it again gives, whole doubles included.
TEST(VolumeRecordTest, ConvertsTheParsedAnswerAsItsWrittenFormReads) {
  // Whole numbers are written as doubles on purpose, as in 12.0, -3e0 and 1e11, both in the
  // record's own fields and deep inside appliance, where the values are kept as JSON.
  const Json answer = base::ParseJSON(R"([
    {"id": 12.0, "name": "a", "size_bytes": 1e11, "storage_target_id": -3e0,
     "appliance": {"state": "ok", "cpus": 2.0, "load": 0.5, "big": 1e19, "huge": 1e22,
                   "list": [1.0, {"n": -0.0}], "text": "\ud83d\ude00"},
     "resize": {"percent": 40.0}},
    {"id": 3, "name": "b", "appliance": null}])");
  // The reference goes through written text, and the records under test are converted from the
  // parsed value without that detour.
  std::vector<volume> fromWritten;
  reDecode(answer, fromWritten);
  const std::vector<volume> direct = answer.get<std::vector<volume>>();
  ASSERT_EQ(direct.size(), fromWritten.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    SCOPED_TRACE(i);
    Json a = direct[i], b = fromWritten[i];
    // Equality of JSON values does not tell 2 from 2.0, so this check alone would miss a changed
    // number type; the text comparisons after it catch that.
    EXPECT_EQ(a, b);
    // Integers stay integers and doubles doubles, as the written form reads.
    EXPECT_EQ(jsonMarshal(a), jsonMarshal(b));
    EXPECT_EQ(a["appliance"].dump(), b["appliance"].dump());
  }
  EXPECT_EQ(direct[0].ID, 12);
  EXPECT_EQ(direct[0].StorageTargetID, -3);
  // Whole doubles take the narrowest kind that holds them: 2.0 becomes a signed integer, 1e19 is
  // past the signed 64-bit range but fits the unsigned one, and 1e22 fits neither and stays a
  // double.
  EXPECT_TRUE(direct[0].Appliance["cpus"].is_number_integer());
  EXPECT_TRUE(direct[0].Appliance["big"].is_number_unsigned());
  EXPECT_TRUE(direct[0].Appliance["huge"].is_number_float());

  // A fraction where a whole number belongs is refused either way, naming the field.
  const Json fraction = base::ParseJSON(R"([{"id": 1.5}])");
  EXPECT_THROW(fraction.get<std::vector<volume>>(), base::Error);
}

// What f throws, or "" when it passes.
template <class F>
std::string failureOf(F f) {
  // Keeps only the text of the exception, so two ways of failing count as equal when their
  // messages match, whatever their types.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The list is read as it is parsed, item by item, and handed to the general way where it is
// anything but plain; either way the records, the JSON text and the refusals must be the ones
// the parsed answer gives.
TEST(VolumeListTest, ReadAsParsedGivesWhatTheParsedAnswerGives) {
  // No expected result stands beside an answer: the test works it out with the general way below.
  // A new odd answer can therefore be added as one more string, whether it should be accepted or
  // refused.
  const std::string answers[] = {
      "[]",
      R"([{"id": 12, "name": "a\u00e9\"", "size_bytes": 1e11, "presentation_type": "smb",
           "encryption": "customer", "nbd_device": "/dev/nbd1", "created_at": "2026-01-02",
           "storage_target_id": 4, "unknown": {"deep": [1, {"x": null}]}, "other": [true],
           "appliance": {"state": "running", "cpus": 2.0, "list": [1.0, {"n": -0.0}]},
           "resize": {"percent": 40.0}}])",
      R"([{"id": 18446744073709551615, "size_bytes": 5, "storage_target_id": -3e0,
           "encryption": null, "appliance": null, "resize": null, "name": null}, {}])",
      R"([{"id": 1.0e3, "size_bytes": -2, "appliance": {"b": 1, "a": 2, "b": 3}, "zeta": 1,
           "alpha": false}])",
      // A field named twice: the last value counts, a null one too.
      R"([{"name": "first", "name": "second", "encryption": "customer", "encryption": null}])",
      R"([{"id": "x", "id": 1}])",
      // Mended, and a byte order mark: not plain.
      "[{\"name\": \"bad \xff byte\", \"id\": 2}]",
      "\xef\xbb\xbf[{\"id\": 1}]",
      // Read by hand: keys out of order at every depth, blanks, numbers of every kind, items
      // naming their keys in different orders, strings long and short.
      R"(
       [ {"name": "b", "id": 7, "appliance": {"z": 1, "a": [ ], "m": {}, "k": {"y": 2, "x": 1.0}},
          "size_bytes": 2.0, "extra": [-0, 1.50, 2.5e-7, 1e21, 100.000, -12.0, 0.0, -0.0, 0.5e1,
          18446744073709551615, -9223372036854775808, 12345678901234567.0, 1E+2]} ,
         {"id": -5, "storage_target_id": 9223372036854775807, "size_bytes": -3, "encryption": ""},
         {"zzz": 1, "name": "a-very-long-volume-name-that-goes-past-thirty-two-bytes/~",
          "id": 9, "size_bytes": 1.5, "resize": {}, "created_at": "2026-01-02T03:04:05Z"},
         {"deep": [[[[{"x": [true, false, null, "", {}]}]]]], "presentation_type": "nfs+smb"} ]
      )",
      R"([{"id":1}])",
      "[{\"name\": \"del \x7f\", \"id\": 3}]",
      // Nested past what is read by hand.
      R"([{"id": 1, "deep": [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}])",
      // Refused.
      R"([{"id": 1, "id": "x"}])",
      R"([{"id": 1.5}])",
      R"([{"name": 5}])",
      R"([{"size_bytes": "5"}])",
      R"([{"appliance": 5}])",
      R"([{"resize": [1]}])",
      R"([{"id": {"n": 1}}])",
      R"([{"id": 1}, [1]])",
      R"([{"id": 1}, 2])",
      R"({"id": 1})",
      "5",
      "null",
      "[1,",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    velx::testing::FakeControlPlane server;
    // The answer goes out as raw text. JsonReply takes a parsed value, which would lose what these
    // cases are about: fields named twice, invalid bytes, the spelling of numbers and broken JSON.
    server.Route("GET", "/v1/volumes", velx::testing::Reply{200, answer, {}, {}});
    config::Profile profile;
    profile.APIBase = server.Base();
    const std::shared_ptr<api::Client> client = api::New(profile, "velx-cli/test");

    // The general way: the answer as a value, converted whole.
    std::vector<volume> want;
    std::string wantJSON;
    // Whatever this block throws is the refusal expected of listVolumes, word for word, so the
    // order of its checks matters: JSON first, then the shape of the list, then its items, then
    // the fields.
    const std::string wantFailure = failureOf([&] {
      Json parsed;
      try {
        parsed = base::ParseJSON(answer);
      } catch (const base::Error&) {
        // std::current_exception is null outside a handler, so the cause has to be wrapped here,
        // inside the catch.
        throw base::Errorf("GET /v1/volumes: answer is not JSON: %w", std::current_exception());
      }
      // null is let through this check, unlike an object or a number.
      if (!parsed.is_null() && !parsed.is_array()) {
        throw base::Error("GET /v1/volumes: the answer is not a list of volumes");
      }
      // All items are checked before any is converted, so an item that is no object is reported
      // ahead of a bad field in an earlier one.
      for (const Json& item : parsed) {
        if (!item.is_object()) {
          throw base::Error("GET /v1/volumes: an item of the answer is not a volume");
        }
      }
      try {
        want = parsed.get<std::vector<volume>>();
      } catch (const base::Error&) {
        throw base::Errorf("GET /v1/volumes: %w", std::current_exception());
      }
      // Written from the parsed answer and not from the records, so fields a record does not know,
      // such as zeta, stay in the text. It is reached only after the conversion passed, which is
      // why an answer with a bad field has no text either.
      wantJSON = base::WriteJSON(parsed, {.indent = 2, .finalNewline = true});
    });

    volumeList records, text;
    // Both forms of the call must refuse the same answers with the same message, although the
    // second returns no records.
    EXPECT_EQ(failureOf([&] { records = listVolumes(*client); }), wantFailure);
    EXPECT_EQ(failureOf([&] { text = listVolumes(*client, true); }), wantFailure);
    // After an expected refusal nothing was assigned to either result, so there is nothing left to
    // compare.
    if (!wantFailure.empty()) continue;
    ASSERT_EQ(records.volumes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(jsonMarshal(Json(records.volumes[i])), jsonMarshal(Json(want[i])));
      EXPECT_EQ(Json(records.volumes[i])["appliance"].dump(), Json(want[i])["appliance"].dump());
    }
    EXPECT_EQ(text.json, wantJSON);
    // Asking for the text leaves the record list empty; a caller that needs both has to ask twice.
    EXPECT_TRUE(text.volumes.empty());
  }
}

// The message of the exit-2 refusal f throws, or "" when it passes.
template <class F>
std::string refusal(F f) {
  // Only exitError is caught; any other exception leaves the function and fails the test.
  try {
    f();
  } catch (const exitError& e) {
    EXPECT_EQ(e.code, 2);
    return e.msg;
  }
  return "";
}

TEST(ParseSizeTest, NumbersWithUnits) {
  struct Row {
    const char* text;
    std::int64_t bytes;  // 0: refused
    const char* message;
  };
  // Units ignore case and may stand apart from the number, but not be split. GB counts in powers
  // of 1000 and GiB or Gi in powers of 1024: 100Gi is 100 times 1073741824, or 107374182400. The
  // upper edge is the signed 64-bit range: 8191PiB is 2^63 - 2^50 and fits, 8192PiB is exactly
  // 2^63 and does not. The lower edge is 1000000000 bytes, itself allowed.
  const Row rows[] = {
      {"100gb", 100'000'000'000, ""},
      {"100 GB", 100'000'000'000, ""},
      {"100G", 100'000'000'000, ""},
      {" \t100 gB ", 100'000'000'000, ""},
      {"100gib", 107'374'182'400, ""},
      {"100Gi", 107'374'182'400, ""},
      {"1.5TB", 1'500'000'000'000, ""},
      {"50GiB", 53'687'091'200, ""},
      {"1000000000b", 1'000'000'000, ""},
      {"1GB", 1'000'000'000, ""},
      {"8191PiB", 9'222'246'136'947'933'184, ""},
      {"100", 0, "cannot read size \"100\" -- a number with a unit: 100GB, 2TB, 50GiB"},
      {"1e3GB", 0, "cannot read size \"1e3GB\" -- a number with a unit: 100GB, 2TB, 50GiB"},
      {"-5GB", 0, "cannot read size \"-5GB\" -- a number with a unit: 100GB, 2TB, 50GiB"},
      {"5 G B", 0, "cannot read size \"5 G B\" -- a number with a unit: 100GB, 2TB, 50GiB"},
      {"8192PiB", 0, "size \"8192PiB\" is out of range"},
      {"0.9GB", 0, "size \"0.9GB\" is below the smallest volume, 1GB"},
      {"999MB", 0, "size \"999MB\" is below the smallest volume, 1GB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // A refusal throws before the assignment, so got stays 0, which is what the refused rows hold
    // in bytes.
    std::int64_t got = 0;
    EXPECT_EQ(refusal([&] { got = parseSize(r.text); }), r.message);
    EXPECT_EQ(got, r.bytes);
  }
  // A number too long for a double.
  std::string huge(400, '9');
  // 400 nines are beyond the largest double, about 1.8e308. The refusal is the short one, without
  // the examples of units and without "out of range".
  EXPECT_EQ(refusal([&] { parseSize(huge + "GB"); }), "cannot read size \"" + huge + "GB\"");
}

TEST(ParseSizeTest, ResizesAreWholeGiB) {
  EXPECT_EQ(parseResizeSize("150GiB"), 161'061'273'600);
  // 150000000000 bytes divided by 1073741824 is about 139.7, so the message offers the whole sizes
  // on either side, 139 and 140.
  EXPECT_EQ(refusal([] { parseResizeSize("150GB"); }),
            "a volume grows and shrinks in whole GiB: \"150GB\" is not one -- use 139GiB or "
            "140GiB");
  EXPECT_EQ(refusal([] { parseResizeSize("100"); }),
            "cannot read size \"100\" -- a number with a unit: 100GB, 2TB, 50GiB");
}

TEST(LabelsTest, EncryptionAndResize) {
  struct Enc {
    Json value;
    bool present;
    const char* label;
  };
  // A missing field and a null one are both "unknown", while an empty text means "none". The three
  // spellings of the customer key share a label; the match is case-sensitive, so "Customer" comes
  // back unchanged, and a number is shown as its JSON text.
  const Enc encs[] = {
      {nullptr, false, "unknown"},
      {nullptr, true, "unknown"},
      {"", true, "none"},
      {"none", true, "none"},
      {"customer", true, "customer key"},
      {"customer-key", true, "customer key"},
      {"customer_key", true, "customer key"},
      {"Customer", true, "Customer"},
      {7, true, "7"},
  };
  for (const Enc& e : encs) {
    SCOPED_TRACE(e.value.dump());
    EXPECT_EQ(encryptionLabel(e.value, e.present), e.label);
  }

  struct Resize {
    const char* json;
    const char* text;
  };
  // A text that is not empty wins over everything else. Otherwise the step needs both index and
  // total: with total null or absent only the phase is shown. An object with none of these but
  // some other field still counts as a resize and gives the bare word, while null and {} give
  // nothing.
  const Resize resizes[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"text": "growing to 200 GB", "index": 1, "total": 2})", "growing to 200 GB"},
      {R"({"index": 2, "total": 5, "phase": "copying"})", "Resizing: step 2 of 5, copying"},
      {R"({"index": 2, "total": null, "phase": "copying"})", "Resizing: copying"},
      {R"({"index": 2, "phase": "copying"})", "Resizing: copying"},
      {R"({"text": "", "state": "x"})", "Resizing"},
  };
  for (const Resize& r : resizes) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(resizeText(Json::parse(r.json)), r.text);
  }
}

class WarnIfResizingTest : public velx::testing::CommandTest {};

TEST_F(WarnIfResizingTest, NoticeUnlessQuietOrJSON) {
  volume v;
  v.Name = "photos";
  // Holds both short and phase, so the notice shows which one is preferred: short. The copy below
  // has only phase and falls back to it.
  v.Resize = {{"short", "step 2 of 5"}, {"phase", "copying"}};
  volume phaseOnly = v;
  phaseOnly.Resize = {{"phase", "copying"}};
  volume idle = v;
  // An empty object means no resize is running, the same as having no record at all.
  idle.Resize = Json::object();

  struct Row {
    velx::testing::Args args;
    const volume* v;
    const char* action;
    std::string out;
  };
  // The action "mount" has a sentence of its own. Another action is used as the subject of a
  // general sentence, so it has to read as one, as "Removing its appliance" does before "now would
  // interrupt it".
  const std::string mount =
      W("WARNING: photos is being resized (step 2 of 5). It is offline until the resize finishes, "
        "so mounting it now fails; mount it when the resize is done (`velx volume status photos "
        "--watch`).\n");
  // The notice goes to standard output, where it would spoil a JSON document, so -o json silences
  // it as --quiet does; -o plain does not. A null volume is accepted and gives no notice.
  const Row rows[] = {
      {{"probe"}, &v, "mount", mount},
      {{"probe"},
       &phaseOnly,
       "Removing its appliance",
       W("WARNING: photos is being resized (copying). Removing its appliance now would interrupt "
         "it, and what has not been uploaded yet could be lost. Wait for the resize to finish "
         "(`velx volume status photos --watch`).\n")},
      {{"-o", "plain", "probe"}, &v, "mount", mount},
      {{"-o", "json", "probe"}, &v, "mount", ""},
      {{"--quiet", "probe"}, &v, "mount", ""},
      {{"probe"}, &idle, "mount", ""},
      {{"probe"}, nullptr, "mount", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(base::Join(r.args, " ") + " " + r.action);
    // The probe runs the function with the global flags already read into the app. The exit code
    // stays 0 in each row: the notice warns but does not stop the command.
    velx::testing::Outcome o = RunProbe(r.args, [&](app& a) { warnIfResizing(a, r.v, r.action); });
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, r.out);
  }
}

}  // namespace
}  // namespace velx::cmd
