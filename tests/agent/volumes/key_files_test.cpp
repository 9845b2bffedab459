/*
 * Tests how the agent keeps, checks and asks for the key file of a protected volume. Helper
 * functions are checked first on plain values; the fixture then signs an agent in to a fake
 * control plane that serves the appliance record, which names the key file, and the key check,
 * which can tell a right key from a wrong one. key.put writes the file, key.status reports on it,
 * and keyNeeded decides whether a deployment may go on. Tests change what is served or what lies
 * in the key folder between calls and compare whole answers.
 */
#include "agent/volumes/key_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/core/agent.h"
#include "api/client.h"
#include "base/files.h"
#include "base/json.h"
#include "edition/edition.h"
#include "keycheck/keycheck.h"
#include "platform/folders.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::modeOf;
using velx::testing::JsonReply;

constexpr const char* kKey = "k3y-of-the-photos-volume";
constexpr const char* kFile = "velx-photos.key";
// The salt as the control plane sends it, and as bytes.
constexpr const char* kSaltHex = "0a0b0c";
// Must stay the same three bytes as kSaltHex: the verifier is computed from these, while the agent
// gets the hex text. None of them is zero, which would cut the string short here.
const std::string kSalt = "\x0a\x0b\x0c";

// An agent signed in to a fake control plane that serves volume 7's appliance record and key
// check, called without a socket.
class KeyTest : public testing::AgentHome {
 protected:
  // The environment and options are complete before the agent is built. The starting state is the
  // strictest one: a protected volume that was deployed before, with a key check made over kKey.
  // Tests loosen it from there.
  void SetUp() override {
    AgentHome::SetUp();
    Environment e;
    e.clock = &clock;
    Options opts;
    opts.APIBase = cp.Base();
    agent = New(std::make_shared<testing::memoryStore>(), lines.logger(), opts, e);
    // The 41 is the same number as in the token route below, which answers when a test signs out.
    agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
    session = agent->current();
    record(kFile, true, true);
    keyCheck(kKey, "SHA256:ab12");
    cp.Route("DELETE", "/v1/auth/tokens/41", velx::testing::Reply{204, "", {}, {}});
  }

  // Replaces the record served so far, so a test can change the volume's state between two calls.
  void record(const std::string& file, bool isProtected, bool deployedBefore) {
    cp.Route("GET", "/v1/volumes/7/appliance",
             JsonReply(200, {{"container", "velx-photos"},
                             {"key",
                              {{"protected", isProtected},
                               {"deployed_before", deployedBefore},
                               {"file", file}}}}));
  }
  // A key check made over key; an empty key: none (404).
  void keyCheck(const std::string& key, const std::string& fingerprint) {
    if (key.empty()) {
      cp.Route("GET", "/v1/volumes/7/key-check", JsonReply(404, {{"detail", "no key check"}}));
      return;
    }
    // The verifier comes from the real keycheck code, so a key matches when the agent decodes the
    // salt and computes the same value. The fingerprint is free text here and need not belong to
    // the key.
    cp.Route("GET", "/v1/volumes/7/key-check",
             JsonReply(200, {{"present", true},
                             {"salt", kSaltHex},
                             {"verifier", keycheck::Verifier(key, kSalt)},
                             {"fingerprint", fingerprint}}));
  }

  // Goes through the dispatcher and the encoded reply, as a request from outside would. The result
  // or the error object comes back alone, so a test can compare either with one expected value.
  Json call(std::string method, Json params) {
    Request req{"2.0", 1, std::move(method), std::move(params)};
    Json reply =
        base::ParseJSON(encodeResponse(agent->Handle(base::Context::Background(), nullptr, req)));
    return reply.contains("error") ? reply["error"] : reply["result"];
  }

  // keyNeeded with the appliance record served now.
  Json needed(bool moving) {
    // The record is fetched afresh with the same query that key.put uses, because keyNeeded takes
    // it as an argument instead of reading it itself.
    const Json appliance = session->Client->Get("/v1/volumes/7/appliance", {{"os", {"windows"}}});
    try {
      agent->volumes->keyNeeded(base::Context::Background(), *session, 7, appliance, moving);
    } catch (const RPCError& e) {
      // A refusal comes back as its JSON, and null means that nothing is needed. Another kind of
      // exception is let through and fails the test.
      return base::ParseJSON(e.ToJSON());
    }
    return nullptr;
  }

  fs::path keyDir() const { return fs::path(edition::KeyDir()); }
  fs::path keyPath() const { return keyDir() / kFile; }
  void plant(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    base::MkdirAll(path.parent_path(), 0700);
    // The chmod after the write makes the mode exact, since the umask can take bits away from a
    // newly created file.
    base::WriteFile(path, content, mode);
    ::chmod(path.c_str(), mode);
  }
  // The names in the key folder, sorted.
  std::vector<std::string> keyFolder() const {
    std::vector<std::string> names;
    if (!fs::exists(keyDir())) return names;
    for (const auto& entry : fs::directory_iterator(keyDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The path stands both in the message for a person and in the data for a program. The code
  // -32003 is shared with the wrong-key error, which adds wrong_key to its data.
  static Json missingError(const fs::path& path) {
    return {{"code", -32003},
            {"message", "photos is protected by a key only you hold, and the key is not on this "
                        "computer. Supply the key from the computer that ran it (Copy key there, "
                        "paste it here), or put its key file at " +
                            path.string() + "."},
            {"data", {{"volume_id", 7}, {"file", kFile}, {"path", path.string()}}}};
  }

  // Members are destroyed in reverse order, so the agent goes before the clock it points to, the
  // log and the control plane.
  velx::testing::FakeControlPlane cp;
  base::FakeClock clock;
  testing::logLines lines;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<const Session> session;
};

TEST(KeyFilePath, TakesOnlyAPlainFileNameInsideTheKeyFolder) {
  velx::testing::ScopedEnv env;
  env.Set("HOME", "/home/ann");
  const fs::path dir = edition::KeyDir();
  struct Case {
    std::string name;
    bool kept;
  };
  // A name starts with a letter or digit and goes on with letters, digits, dots, underscores or
  // hyphens, up to 201 characters. That shuts out separators, "..", hidden files and names that
  // look like an option. A final line break is refused too, which a pattern match can easily let
  // slip.
  const Case cases[] = {
      {"velx-photos.key", true}, {"a", true},          {"A.b_c-9", true},
      {std::string(201, 'k'), true},                   {std::string(202, 'k'), false},
      {"", false},               {"../x.key", false},  {"a/b.key", false},
      {"a\\b.key", false},       {".key", false},      {"..", false},
      {"-x.key", false},         {"x.key\n", false},   {"x y.key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path is the refusal, so callers can test for it without an exception.
    EXPECT_EQ(keyFilePath(c.name), c.kept ? dir / c.name : fs::path());
  }
  env.Set("HOME", "/home/ann");
  // Home is shortened where it ends at a separator: "/home/ann2" begins with the same letters as
  // "/home/ann" but is left whole.
  EXPECT_EQ(tildePath(dir / "velx-a.key"), "~/" + fs::path(dir).filename().string() + "/velx-a.key");
  EXPECT_EQ(tildePath("/home/ann"), "~");
  EXPECT_EQ(tildePath("/home/ann2/velx-a.key"), "/home/ann2/velx-a.key");
  EXPECT_EQ(tildePath("/srv/velx-a.key"), "/srv/velx-a.key");
  // One "velx-" in front and one ".key" at the end come off, not more: "photos.key.key" keeps its
  // inner ".key", and "velx-.key" leaves nothing.
  EXPECT_EQ(keyDisplayName("velx-photos.key"), "photos");
  EXPECT_EQ(keyDisplayName("photos.key.key"), "photos.key");
  EXPECT_EQ(keyDisplayName("velx-.key"), "");
}

TEST(KeyRefusedError, IsTheOneWording) {
  // Compared as text, so the order of the fields counts as well as the wording.
  EXPECT_EQ(keyRefusedError(7, "photos", kFile, "/h/.velx/velx-photos.key", "SHA256:ab12").ToJSON(),
            R"({"code":-32003,"message":"the key on this computer is not the key photos was )"
            R"(created with (its fingerprint is SHA256:ab12). Supply the right key: Copy key on )"
            R"(the computer that ran it, paste it here.","data":{"volume_id":7,)"
            R"("file":"velx-photos.key","path":"/h/.velx/velx-photos.key","wrong_key":true,)"
            R"("fingerprint":"SHA256:ab12"}})");
  // Without a fingerprint the bracket drops out of the message, while the data still carries the
  // field as an empty text.
  EXPECT_EQ(keyRefusedError(7, "photos", kFile, "/p", "").ToJSON(),
            R"({"code":-32003,"message":"the key on this computer is not the key photos was )"
            R"(created with. Supply the right key: Copy key on the computer that ran it, paste )"
            R"(it here.","data":{"volume_id":7,"file":"velx-photos.key","path":"/p",)"
            R"("wrong_key":true,"fingerprint":""}})");
}

TEST_F(KeyTest, PutRefusesBadInputInOrderAndLeavesTheFolderAlone) {
  struct Case {
    const char* label;
    Json params;
    int code;
    std::string message;
  };
  // The order of the tests shows in cases with two faults: the volume is judged before the key,
  // and line breaks before length. Blanks are trimmed first, so a key of white space alone is an
  // empty one. 4097 bytes is one over the limit.
  const Case cases[] = {
      {"no volume", {{"key", kKey}}, -32602, "volume_id is required"},
      {"volume 0 before an empty key", {{"volume_id", 0}, {"key", ""}}, -32602,
       "volume_id is required"},
      {"empty", {{"volume_id", 7}, {"key", " \t\n"}}, -32602,
       "key is required: paste the volume's key"},
      {"two lines", {{"volume_id", 7}, {"key", "a\nb"}}, -32602, "a key is one line"},
      {"a carriage return", {{"volume_id", 7}, {"key", "a\rb"}}, -32602, "a key is one line"},
      {"two lines, too long", {{"volume_id", 7}, {"key", std::string(5000, 'k') + "\nb"}}, -32602,
       "a key is one line"},
      {"4097 bytes", {{"volume_id", 7}, {"key", std::string(4097, 'k')}}, -32602,
       "that is not a key (too long)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call("key.put", c.params), Json({{"code", c.code}, {"message", c.message}}));
  }
  // Bad parameters are refused before the control plane is asked for anything.
  EXPECT_TRUE(cp.Requests().empty());
  EXPECT_FALSE(fs::exists(keyDir()));

  // From here on the input is good and the record decides.
  record(kFile, false, false);
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}}),
            Json({{"code", -32602},
                  {"message",
                   "this volume is not encrypted with a key of yours; it needs no key file"}}));
  // The file name comes from the control plane and goes through the same strict rule. A name that
  // would leave the folder gives an error instead of a file.
  for (const char* file : {"../x.key", "a/b.key", ""}) {
    SCOPED_TRACE(file);
    record(file, true, true);
    EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}}),
              Json({{"code", -32002},
                    {"message", "no key file name for this volume (home directory unknown)"}}));
  }
  EXPECT_FALSE(fs::exists(keyDir()));
  // This is where "../x.key" would have landed.
  EXPECT_FALSE(fs::exists(keyDir().parent_path() / "x.key"));

  // Done last, as the calls above need the session.
  agent->signout(base::Context::Background());
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}}),
            Json({{"code", -32001}, {"message", "not signed in"}}));
}

TEST_F(KeyTest, PutKeepsTheKeyTrimmedPrivateAndWhole) {
  // 4096 bytes are a key; a pasted one keeps no blanks or final line break.
  const std::string longKey(4096, 'k');
  keyCheck(longKey, "SHA256:ff00");
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", longKey}})["unchanged"], false);
  EXPECT_EQ(base::ReadFile(keyPath()), longKey);
  fs::remove(keyPath());

  keyCheck("k", "SHA256:ab12");
  // The fraction of 7.9 is cut off, so volume 7 is meant and the answer says 7. Of the pasted "
  // k\n" one byte is left, and that must be what the key check is compared with.
  const Json answer = call("key.put", {{"volume_id", 7.9}, {"key", "  k\n"}});
  EXPECT_EQ(answer,
            Json({{"volume_id", 7},
                  {"path", keyPath().string()},
                  {"replaced", ""},
                  {"unchanged", false},
                  {"fingerprint", "SHA256:ab12"},
                  {"notice", "The key of photos is kept on this computer at ~/" +
                                 keyDir().filename().string() +
                                 "/velx-photos.key. Vellumix never sees it. If it is lost, the "
                                 "data cannot be read -- back it up somewhere that is not this "
                                 "computer."}}));
  EXPECT_EQ(base::ReadFile(keyPath()), "k");
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  // The key check is the last request: the record has to come first, because it says whether the
  // volume is protected and what the file is called.
  EXPECT_EQ(cp.Requests().back().target, "/v1/volumes/7/key-check");
  EXPECT_EQ(cp.Requests("GET", "/v1/volumes/7/appliance").back().target,
            "/v1/volumes/7/appliance?os=windows");

  // The same key again, the file with a final newline: nothing is written.
  plant(keyPath(), "k\n");
  const Json again = call("key.put", {{"volume_id", 7}, {"key", "k"}});
  EXPECT_EQ(again["unchanged"], true);
  EXPECT_EQ(again["replaced"], "");
  EXPECT_EQ(base::ReadFile(keyPath()), "k\n");
  // No copy was set aside and no working file stayed behind.
  EXPECT_EQ(keyFolder(), std::vector<std::string>{kFile});
  // No key reaches the log.
  EXPECT_EQ(lines.all().find("k3y"), std::string::npos);
}

TEST_F(KeyTest, PutSetsADifferentOldKeyAsideWithoutReplacingAnEarlierOne) {
  // Both modes start wider than allowed, so the checks further down prove that they are narrowed.
  base::MkdirAll(keyDir(), 0755);
  plant(keyPath(), "old-key\n", 0644);
  // The stamp comes from the fake clock, which stands still until the test moves it. The three
  // replacements therefore fall in the same second and need "-1" and "-2" to stay apart.
  const std::string aside = keyPath().string() + ".replaced-20240102-030405";

  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}})["replaced"], aside);
  keyCheck("newer-key", "SHA256:cd34");
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", "newer-key"}})["replaced"], aside + "-1");
  keyCheck("newest-key", "SHA256:ef56");
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", "newest-key"}})["replaced"], aside + "-2");

  // Each file set aside keeps the bytes it had, down to the final line break of the first one, so
  // no earlier key is lost.
  EXPECT_EQ(base::ReadFile(aside), "old-key\n");
  EXPECT_EQ(base::ReadFile(aside + "-1"), kKey);
  EXPECT_EQ(base::ReadFile(aside + "-2"), "newer-key");
  EXPECT_EQ(base::ReadFile(keyPath()), "newest-key");
  // Written anew: private, whatever the old file's mode; the folder too.
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(keyDir()), 0700u);

  // A day and an hour more changes both halves of the stamp. With a new stamp the name is free
  // again and carries no number.
  clock.Advance(std::chrono::hours(25));
  keyCheck(kKey, "SHA256:ab12");
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}})["replaced"],
            keyPath().string() + ".replaced-20240103-040405");
  // The key in use, the three from the first second and the one just set aside.
  EXPECT_EQ(keyFolder().size(), 5u);

  // A link at the path is never followed nor written over: it is set aside as it is.
  const fs::path other = tmp / "another-key";
  plant(other, "another-key", 0600);
  fs::remove(keyPath());
  fs::create_symlink(other, keyPath());
  // Moves the stamp on once more, so the link gets a name of its own without a number.
  clock.Advance(std::chrono::hours(1));
  const std::string link = keyPath().string() + ".replaced-20240103-050405";
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}})["replaced"], link);
  EXPECT_TRUE(fs::is_symlink(link));
  // Writing through the link would have changed this file.
  EXPECT_EQ(base::ReadFile(other), "another-key");
  EXPECT_FALSE(fs::is_symlink(keyPath()));
  EXPECT_EQ(base::ReadFile(keyPath()), kKey);
}

TEST_F(KeyTest, PutByWhatTheKeyCheckSays) {
  // An old key is in place so that each refusal below can be shown to leave it alone.
  plant(keyPath(), "old-key");
  // Another key: refused with the check's fingerprint, nothing changed.
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", "not-the-key"}}),
            Json({{"code", -32602},
                  {"message", "that is not the key photos was created with (its fingerprint is "
                              "SHA256:ab12); nothing was changed"}}));
  // The check cannot be had: nothing changed either.
  cp.Route("GET", "/v1/volumes/7/key-check", JsonReply(500, {{"detail", "database down"}}));
  EXPECT_EQ(call("key.put", {{"volume_id", 7}, {"key", kKey}}),
            Json({{"code", -32002},
                  {"message", "the key cannot be checked right now (API error 500 on "
                              "/v1/volumes/7/key-check: database down); try again in a moment"}}));
  EXPECT_EQ(keyFolder(), std::vector<std::string>{kFile});
  EXPECT_EQ(base::ReadFile(keyPath()), "old-key");

  // No key check for the volume: written without one.
  keyCheck("", "");
  const Json answer = call("key.put", {{"volume_id", 7}, {"key", "unverified"}});
  // The empty fingerprint tells the caller that the key was not compared with anything.
  EXPECT_EQ(answer["fingerprint"], "");
  EXPECT_EQ(answer["unchanged"], false);
  EXPECT_EQ(base::ReadFile(keyPath()), "unverified");
}

TEST_F(KeyTest, PutFailuresOnThisComputerSayWhat) {
  // A file where the key folder should be.
  plant(keyDir(), "not a folder");
  const Json err = call("key.put", {{"volume_id", 7}, {"key", kKey}});
  EXPECT_EQ(err["code"], -32002);
  // rfind with position 0 is a test for a prefix: the message must begin with this text, and the
  // system's own reason after it is left open.
  EXPECT_EQ(err["message"].get<std::string>().rfind("cannot create " + keyDir().string() + ": ", 0),
            0u)
      << err;
  fs::remove(keyDir());

  // A folder where the key file should be.
  fs::create_directories(keyPath());
  const Json write = call("key.put", {{"volume_id", 7}, {"key", kKey}});
  EXPECT_EQ(write["code"], -32002);
  EXPECT_EQ(write["message"].get<std::string>().rfind("cannot write " + keyPath().string() + ": ",
                                                      0),
            0u)
      << write;
}

TEST_F(KeyTest, StatusTellsWhetherTheKeyIsHereAndRight) {
  // The answer while no key is here: it has no "matches" and no "fingerprint", because there is
  // nothing to compare.
  const Json base = {{"volume_id", 7},     {"protected", true},      {"deployed_before", true},
                     {"file", kFile},      {"path", keyPath().string()}, {"present", false}};
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), base);

  plant(keyPath(), std::string(kKey) + "\n");
  Json right = base;
  right["present"] = true;
  // The final line break in the file does not count, so the key matches.
  right["matches"] = true;
  right["fingerprint"] = "SHA256:ab12";
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), right);

  plant(keyPath(), "another");
  // Just this field changes for a wrong key: the fingerprint belongs to the key the volume was
  // created with, not to the one in the file.
  right["matches"] = false;
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), right);

  // No key check to tell: present, nothing more.
  keyCheck("", "");
  // Without a check the answer leaves "matches" out instead of calling the key wrong.
  Json unchecked = base;
  unchecked["present"] = true;
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), unchecked);

  // A link named like the key file is not read.
  fs::remove(keyPath());
  plant(tmp / "elsewhere.key", kKey);
  fs::create_symlink(tmp / "elsewhere.key", keyPath());
  // The link leads to the right key, yet the answer is the same as for no file at all.
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), base);

  record(kFile, false, false);
  // An unprotected volume still gets its file name and path, so the answer keeps its shape.
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}), Json({{"volume_id", 7},
                                                          {"protected", false},
                                                          {"deployed_before", false},
                                                          {"file", kFile},
                                                          {"path", keyPath().string()},
                                                          {"present", false}}));
  // A name that is no plain file name gives an empty path, not an error as in key.put.
  record("a/b.key", true, true);
  EXPECT_EQ(call("key.status", {{"volume_id", 7}})["path"], "");

  // A volume_id of the wrong type is treated like one that was left out.
  EXPECT_EQ(call("key.status", {{"volume_id", "x"}}),
            Json({{"code", -32602}, {"message", "volume_id is required"}}));
  // A refusal by the control plane reaches the caller with the code -32000, apart from -32001 for
  // a missing session.
  cp.Route("GET", "/v1/volumes/7/appliance", JsonReply(403, {{"detail", "not yours"}}));
  EXPECT_EQ(call("key.status", {{"volume_id", 7}})["code"], -32000);
  agent->signout(base::Context::Background());
  EXPECT_EQ(call("key.status", {{"volume_id", 7}}),
            Json({{"code", -32001}, {"message", "not signed in"}}));
}

TEST_F(KeyTest, NeededForADeploymentAfterTheFirstAndForEveryMove) {
  // A first deployment needs no key; a move always does.
  record(kFile, true, false);
  EXPECT_EQ(needed(false), Json());
  // The same record as in the line before: the move alone makes the key necessary.
  EXPECT_EQ(needed(true), missingError(keyPath()));
  // Deployed before: needed.
  record(kFile, true, true);
  EXPECT_EQ(needed(false), missingError(keyPath()));

  // A link named like the key file counts as missing.
  plant(tmp / "elsewhere.key", kKey);
  base::MkdirAll(keyDir(), 0700);
  fs::create_symlink(tmp / "elsewhere.key", keyPath());
  EXPECT_EQ(needed(false), missingError(keyPath()));
  fs::remove(keyPath());

  // Two line breaks at the end still leave the same key.
  plant(keyPath(), std::string(kKey) + "\n\n");
  EXPECT_EQ(needed(true), Json());
  plant(keyPath(), "another");
  // A wrong key gets its own error rather than the one for a missing key, so the user learns that
  // a file is there but does not fit.
  EXPECT_EQ(needed(true),
            base::ParseJSON(
                keyRefusedError(7, "photos", kFile, keyPath(), "SHA256:ab12").ToJSON()));
  // A key check that cannot be had lets the key count as present.
  cp.Route("GET", "/v1/volumes/7/key-check", JsonReply(500, {{"detail", "down"}}));
  EXPECT_EQ(needed(true), Json());

  // Unprotected, or a name the key folder cannot hold: nothing is needed.
  record(kFile, false, true);
  EXPECT_EQ(needed(true), Json());
  // With such a name there is no path at which a key could be looked for or asked for.
  record("../velx-photos.key", true, true);
  EXPECT_EQ(needed(true), Json());
}

TEST_F(KeyTest, TheSelfHostedEditionCarriesAVerifiedKeyOverFromTheOldFolder) {
  // The same file name is used in the old folder, so the record's name finds it there.
  const fs::path old = platform::HomeDir() / ".velx" / kFile;
  plant(old, "another");
  if (!edition::SelfHosted()) {
    // The hosted edition's key folder is that folder: the file is simply there.
    EXPECT_EQ(needed(true),
              base::ParseJSON(keyRefusedError(7, "photos", kFile, old, "SHA256:ab12").ToJSON()));
    return;
  }
  // A key the check refuses is not copied.
  EXPECT_EQ(needed(true), missingError(keyPath()));
  EXPECT_FALSE(fs::exists(keyPath()));

  plant(old, std::string(kKey) + "\n");
  EXPECT_EQ(needed(true), Json());
  // Copied byte for byte with its line break, though the check was made on the key without it.
  EXPECT_EQ(base::ReadFile(keyPath()), std::string(kKey) + "\n");
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  // The old file stays where it was: this is a copy, not a move.
  EXPECT_TRUE(fs::exists(old));
  EXPECT_NE(lines.all().find("key: velx-photos.key carried over from the old folder to " +
                             keyPath().string() +
                             " (verified against the volume's key check)"),
            std::string::npos)
      << lines.all();

  // key.status carries it over too, silently.
  fs::remove(keyPath());
  EXPECT_EQ(call("key.status", {{"volume_id", 7}})["matches"], true);
  EXPECT_TRUE(fs::exists(keyPath()));
}

}  // namespace
}  // namespace velx::agent
