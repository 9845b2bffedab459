/*
 * Decides whether the key file on this computer opens a protected volume, and stores a key the
 * user pastes. The volume's appliance record names the key file, and the control plane's key check
 * supplies a salt and a verifier against which the key is tested locally; the key itself goes into
 * no request made here. The test has three outcomes, and a key is refused only on a definite
 * mismatch, so callers must keep "cannot tell" apart from "no". The check before a start and the
 * status query may first copy a verified key over from an older folder, while storing a key
 * finishes its checks before it touches the disk.
 */
#include "agent/volumes/key_files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/server/session.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "keycheck/keycheck.h"
#include "keycheck/keyfile.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The longest key a user may put.
constexpr std::size_t kMaxKeyBytes = 4096;

[[noreturn]] void notSignedIn() { throw RPCError(kCodeNotSignedIn, "not signed in"); }

std::int64_t volumeParam(const base::Json& params) {
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");
  return id;
}

// The record's `key` object, empty when absent.
base::Json keyObject(const base::Json& appliance) {
  const base::Json& a = base::ObjectOrEmpty(appliance);
  auto it = a.find("key");
  // A "key" that is present but not an object also ends up empty, so its flags read as false and
  // the volume counts as unprotected.
  return it == a.end() ? base::Json::object() : base::ObjectOrEmpty(*it);
}

// GET /v1/volumes/<id>/appliance?os=windows (a kept answer while the control plane cannot be
// reached).
base::Json applianceRecord(const Session& s, std::int64_t volumeID) {
  return s.Client->Get("/v1/volumes/" + std::to_string(volumeID) + "/appliance",
                       {{"os", {"windows"}}});
}

}  // namespace

// The suffix goes first, then the prefix: "velx-photos.key" becomes "photos".
std::string keyDisplayName(std::string_view file) {
  return std::string(base::TrimPrefix(base::TrimSuffix(file, ".key"), "velx-"));
}

// A failed request throws, and each caller decides what that means: keyNeededFor lets the volume
// through, keyStatus leaves the match out, keyPut refuses unless the answer was a 404. A reply
// that is not an object becomes an empty one, which keyMatchesCheck reads as cannotTell.
base::Json keyCheckFor(const Session& s, std::int64_t volumeID) {
  base::Json check = s.Client->Get("/v1/volumes/" + std::to_string(volumeID) + "/key-check");
  return check.is_object() ? check : base::Json::object();
}

// A volume without a recorded check gives cannotTell rather than no; otherwise a good key would be
// refused just because there is nothing to compare it with.
KeyVerdict keyMatchesCheck(std::string_view key, const base::Json& check) {
  if (!check.is_object() || !base::JsonFlag(check, "present")) return KeyVerdict::cannotTell;
  return keycheck::Matches(key, base::JsonText(check, "salt"), base::JsonText(check, "verifier"))
             ? KeyVerdict::yes
             : KeyVerdict::no;
}

// Copies a key from the old folder to target and returns its bytes, on self-hosted editions only.
// The old file is left where it is.
std::optional<std::string> legacyKeyFile(const Session& s, std::int64_t volumeID,
                                         std::string_view name, const fs::path& target) {
  const std::string dir = edition::LegacyKeyDir();
  if (!edition::SelfHosted() || dir.empty()) return std::nullopt;
  std::optional<std::string> bytes = keycheck::readKeyFile(fs::path(dir) / std::string(name));
  if (!bytes) return std::nullopt;
  try {
    // Only a definite yes is enough here: a key that cannot be verified is not carried over. A
    // failed check or write also ends as "nothing found", so the caller goes on to its own
    // missing-key handling.
    if (keyMatchesCheck(*bytes, keyCheckFor(s, volumeID)) != KeyVerdict::yes) return std::nullopt;
    keycheck::writeKeyFile(target, *bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bytes;
}

// Shares its code with the missing-key error in keyNeededFor; wrong_key in the data tells the two
// apart. The fingerprint comes from the volume's key check and is not computed from the file on
// this computer.
RPCError keyRefusedError(std::int64_t volumeID, std::string_view displayName, std::string_view file,
                         const fs::path& path, std::string_view fingerprint) {
  std::string message =
      base::Sprintf("the key on this computer is not the key %s was created with", displayName);
  if (!fingerprint.empty()) message += base::Sprintf(" (its fingerprint is %s)", fingerprint);
  message += ". Supply the right key: Copy key on the computer that ran it, paste it here.";
  base::OrderedJson data = {{"volume_id", volumeID},
                            {"file", file},
                            {"path", path.string()},
                            {"wrong_key", true},
                            {"fingerprint", fingerprint}};
  return RPCError(kCodeKey, message, 0, std::move(data));
}

// Returning means the volume may go ahead; a missing or wrong key throws.
void keyNeededFor(const Logger& log, const Session& s, std::int64_t volumeID,
                  const base::Json& appliance, bool moving) {
  const base::Json key = keyObject(appliance);
  if (!base::JsonFlag(key, "protected")) return;
  // A protected volume that was never deployed passes without a key file, unless it is being
  // moved.
  if (!moving && !base::JsonFlag(key, "deployed_before")) return;
  const std::string file = base::JsonText(key, "file");
  const fs::path path = keyFilePath(file);
  if (path.empty()) return;
  // The old folder is tried only when nothing stands at path, so an existing file is never
  // overwritten by the carried one.
  if (!keycheck::keyFilePresent(path) && legacyKeyFile(s, volumeID, file, path)) {
    log.Printf("key: %s carried over from the old folder to %s (verified against the volume's key "
               "check)",
               file, path);
  }
  const std::string name = keyDisplayName(file);
  // Read after the carry-over, so a key just copied counts. An entry that exists but cannot be
  // read as a key file is reported like a missing one.
  std::optional<std::string> bytes = keycheck::readKeyFile(path);
  if (!bytes) {
    throw RPCError(kCodeKey,
                   base::Sprintf("%s is protected by a key only you hold, and the key is not on "
                                 "this computer. Supply the key from the computer that ran it "
                                 "(Copy key there, paste it here), or put its key file at %s.",
                                 name, path),
                   0, {{"volume_id", volumeID}, {"file", file}, {"path", path.string()}});
  }
  base::Json check;
  try {
    check = keyCheckFor(s, volumeID);
  } catch (const std::exception&) {
    // With the control plane unreachable the key stays unverified, and the volume is not held up
    // for that.
    return;
  }
  if (keyMatchesCheck(*bytes, check) == KeyVerdict::no) {
    throw keyRefusedError(volumeID, name, file, path, base::JsonText(check, "fingerprint"));
  }
}

void Volumes::keyNeeded(const base::Context&, const Session& s, std::int64_t volumeID,
                        const base::Json& appliance, bool moving) {
  keyNeededFor(a.log, s, volumeID, appliance, moving);
}

base::OrderedJson Volumes::keyStatus(const base::Context&, const base::Json& params) {
  std::shared_ptr<const Session> s = a.current();
  if (!s) notSignedIn();
  const std::int64_t volumeID = volumeParam(params);
  const base::Json appliance = applianceRecord(*s, volumeID);
  const base::Json key = keyObject(appliance);
  const bool isProtected = base::JsonFlag(key, "protected");
  const bool deployedBefore = base::JsonFlag(key, "deployed_before");
  const std::string file = base::JsonText(key, "file");
  const fs::path path = keyFilePath(file);
  base::OrderedJson answer = {{"volume_id", volumeID},   {"protected", isProtected},
                              {"deployed_before", deployedBefore}, {"file", file},
                              {"path", path.string()},   {"present", false}};
  if (path.empty() || !isProtected) return answer;
  // The result can be ignored because the file is read again just below.
  if (!keycheck::keyFilePresent(path) && deployedBefore) legacyKeyFile(*s, volumeID, file, path);
  std::optional<std::string> bytes = keycheck::readKeyFile(path);
  if (!bytes) return answer;
  answer["present"] = true;
  base::Json check;
  try {
    check = keyCheckFor(*s, volumeID);
  } catch (const std::exception&) {
    return answer;
  }
  const KeyVerdict verdict = keyMatchesCheck(*bytes, check);
  if (verdict != KeyVerdict::cannotTell) {
    // "matches" is left out when nothing could be compared, so a client must treat its absence as
    // unknown, not as false.
    answer["matches"] = verdict == KeyVerdict::yes;
    answer["fingerprint"] = base::JsonText(check, "fingerprint");
  }
  return answer;
}

base::OrderedJson Volumes::keyPut(const base::Context&, const base::Json& params) {
  std::shared_ptr<const Session> s = a.current();
  if (!s) notSignedIn();
  const std::int64_t volumeID = volumeParam(params);
  // Trimming lets a pasted "abc\n" through as "abc", while a line break inside the key is still
  // refused. The length limit applies to the trimmed text.
  const std::string key(base::TrimSpace(base::JsonText(params, "key")));
  if (key.empty()) throw paramError("key is required: paste the volume's key");
  if (key.find_first_of("\r\n") != std::string::npos) throw paramError("a key is one line");
  if (key.size() > kMaxKeyBytes) throw paramError("that is not a key (too long)");

  const base::Json appliance = applianceRecord(*s, volumeID);
  const base::Json record = keyObject(appliance);
  if (!base::JsonFlag(record, "protected")) {
    throw paramError("this volume is not encrypted with a key of yours; it needs no key file");
  }
  const std::string file = base::JsonText(record, "file");
  const std::string name = keyDisplayName(file);
  const fs::path path = keyFilePath(file);
  if (path.empty()) throw localError("no key file name for this volume (home directory unknown)");

  base::Json check;
  try {
    check = keyCheckFor(*s, volumeID);
  } catch (const std::exception& e) {
    // A 404 leaves check null, which keyMatchesCheck turns into cannotTell, so the key is stored
    // unverified. Other failures stop here, before anything on disk has changed.
    const auto* refusal = base::As<api::Error>(e);
    // The cause's text only: kept as a cause, a refusal would map to its own code.
    if (!refusal || refusal->Status != 404) {
      throw localError(
          base::Sprintf("the key cannot be checked right now (%v); try again in a moment", e));
    }
  }
  const std::string fingerprint = base::JsonText(check, "fingerprint");
  if (keyMatchesCheck(key, check) == KeyVerdict::no) {
    throw paramError(base::Sprintf(
        "that is not the key %s was created with (its fingerprint is %s); nothing was changed",
        name, fingerprint));
  }

  // The folder is prepared before the old file is moved, so a failure here leaves the existing key
  // in place.
  const fs::path dir = path.parent_path();
  try {
    keycheck::privateKeyFolder(dir);
  } catch (const std::exception& e) {
    throw localError(base::Sprintf("cannot create %s: %v", dir, e));
  }
  base::OrderedJson answer = {{"volume_id", volumeID},
                              {"path", path.string()},
                              {"replaced", ""},
                              {"unchanged", false},
                              {"fingerprint", fingerprint},
                              {"notice", base::Sprintf("The key of %s is kept on this computer at "
                                                       "%s. Vellumix never sees it. If it is "
                                                       "lost, the data cannot be read -- back it "
                                                       "up somewhere that is not this computer.",
                                                       name, tildePath(path))}};
  // The old content is trimmed too, so a file that differs only by a trailing newline counts as
  // unchanged and is neither set aside nor rewritten.
  if (std::optional<std::string> old = keycheck::readKeyFile(path);
      old && base::TrimSpace(*old) == key) {
    answer["unchanged"] = true;
    return answer;
  }
  // Whatever else the new file would take the place of is kept: an entry that cannot be read as
  // a key file (a link, a file without read access) is not known to hold this key. A folder
  // there stays, and the write fails.
  std::error_code ec;
  // symlink_status looks at the entry itself: a link that points to a folder is not a directory
  // here and is set aside like a file.
  if (keycheck::keyFilePresent(path) && !fs::is_directory(fs::symlink_status(path, ec))) {
    try {
      answer["replaced"] = keycheck::setAside(path, a.clock.Now()).string();
    } catch (const std::exception& e) {
      throw localError(base::Sprintf("cannot set aside the key file already at %s: %v", path, e));
    }
  }
  try {
    // Written without a line end and readable by the owner only.
    base::WriteFileAtomic(path, key, 0600);
  } catch (const std::exception& e) {
    throw localError(base::Sprintf("cannot write %s: %v", path, e));
  }
  return answer;
}

}  // namespace velx::agent
