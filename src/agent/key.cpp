/*
 * Finds, checks and stores the key file that belongs to a volume. The control plane's appliance
 * record names the file, keyFilePath turns the name into a path, readKeyFile loads the bytes, and
 * keyMatchesCheck tests them against the salt and verifier of the volume's key-check answer.
 * keyNeeded stops an operation by throwing, keyStatus reports the same facts as JSON, and keyPut
 * stores a pasted key. Requests made here carry the volume id and never the key. A readable key
 * file with different content is renamed aside before keyPut writes the new one.
 */
#include "agent/key.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "keycheck/keycheck.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The longest key a user may put; a key file read is cut off above kKeyFileLimit, which no key
// with its final newlines reaches.
constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kKeyFileLimit = 64 * 1024;
// How many numbered set-aside names are tried when the plain one is taken.
constexpr int kSetAsideTries = 1000;

// The name comes from the control plane's record and is joined to a folder, so it may hold no
// slash and must start with a letter or digit: "../x" and ".key" both fail. A full match is 1 to
// 201 characters long.
const RE2& fileNamePattern() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9._-]{0,200}");
  return re;
}

[[noreturn]] void notSignedIn() { throw RPCError(kCodeNotSignedIn, "not signed in"); }

// Zero and negative ids are refused here, before they can become part of a request path.
std::int64_t volumeParam(const base::Json& params) {
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");
  return id;
}

// The record's `key` object, empty when absent.
base::Json keyObject(const base::Json& appliance) {
  const base::Json& a = base::ObjectOrEmpty(appliance);
  auto it = a.find("key");
  return it == a.end() ? base::Json::object() : base::ObjectOrEmpty(*it);
}

// GET /v1/volumes/<id>/appliance?os=windows (a kept answer while the control plane cannot be
// reached).
base::Json applianceRecord(const Session& s, std::int64_t volumeID) {
  return s.Client->Get("/v1/volumes/" + std::to_string(volumeID) + "/appliance",
                       {{"os", {"windows"}}});
}

// Whether anything, a link included, is at path.
bool present(const fs::path& path) {
  // symlink_status looks at the link itself, so a dangling link counts as present and keeps the
  // old folder's key from being carried over. A lookup that fails, for example for lack of
  // permission, counts as absent.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The content of a regular file at path (a link is not followed), at most kKeyFileLimit bytes
// and one more; nothing when it cannot be read.
std::optional<std::string> readKeyFile(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // with fstat on the open descriptor, not on the name, so what is checked is what is read even if
  // the name is replaced in between.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[8192];
  // The size is tested before each read of up to 8192 bytes, so a long file is cut, not refused:
  // at exactly 65536 bytes the loop still runs once more and can end with 73728.
  while (data.size() <= kKeyFileLimit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Makes the folder 0700, narrowing an existing one that others may read.
void privateFolder(const fs::path& dir) {
  base::MkdirAll(dir, 0700);
  struct stat st {};
  // The mask 077 picks the group and other bits: 0750 leaves 050 and is narrowed to 0700, while
  // 0700 leaves 0 and needs no chmod.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), 0700) != 0) {
    throw base::FileError("chmod", dir, errno);
  }
}

// Writes the key file whole: a temporary name, 0600, flushed, renamed over path.
void writeKeyFile(const fs::path& path, std::string_view bytes) {
  privateFolder(path.parent_path());
  base::WriteFileAtomic(path, bytes, 0600);
}

// "YYYYMMDD-HHMMSS" of t in UTC.
std::string setAsideStamp(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. Second 0 of the system
  // clock has tm_year 70 and tm_mon 0 and gives "19700101-000000".
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Renames from to to unless something is at to already; false then. A file system without
// renames that refuse to replace gets a hard link and an unlink, which refuse the same way.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
  // The kernel tests for the target and renames in one step. A separate existence test would leave
  // a gap in which another process could create the target and lose it to the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here, so the fallback is
  // tried; other errors are real failures.
  if (errno != EINVAL && errno != ENOSYS) throw base::FileError("rename", from, errno);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw base::FileError("rename", from, errno);
  }
  // Until this unlink the file has both names, so its content is reachable throughout. If the
  // unlink fails, both names remain and the caller gets the error.
  if (::unlink(from.c_str()) != 0) throw base::FileError("rename", from, errno);
  return true;
}

// Gives the key file at path its set-aside name, "<path>.replaced-YYYYMMDD-HHMMSS", with "-1",
// "-2", ... added when that is taken: an earlier set-aside file is never replaced. Answers the
// new path.
fs::path setAside(const fs::path& path, base::TimePoint now) {
  const std::string stem = path.string() + ".replaced-" + setAsideStamp(now);
  // The names run from the plain stem through "-1" to "-999", 1000 in all. Two set-asides within
  // one second share a stem, so the second one gets "-1".
  for (int n = 0; n < kSetAsideTries; ++n) {
    fs::path to = n == 0 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
    if (renameNoReplace(path, to)) return to;
  }
  throw base::FileError("rename", path, EEXIST);
}

}  // namespace

// An empty path means that the name is not acceptable or the key folder is unknown. Callers must
// test for it before they touch the disk.
fs::path keyFilePath(std::string_view name) {
  if (!RE2::FullMatch(name, fileNamePattern())) return {};
  const std::string dir = edition::KeyDir();
  if (dir.empty()) return {};
  return fs::path(dir) / std::string(name);
}

// "velx-photos.key" becomes "photos"; a name without that prefix or suffix keeps the part in
// question.
std::string keyDisplayName(std::string_view file) {
  return std::string(base::TrimPrefix(base::TrimSuffix(file, ".key"), "velx-"));
}

// An answer that is not an object becomes an empty one, which keyMatchesCheck takes as cannotTell.
// A failed request throws, and each caller decides what that means for it.
base::Json keyCheckFor(const Session& s, std::int64_t volumeID) {
  base::Json check = s.Client->Get("/v1/volumes/" + std::to_string(volumeID) + "/key-check");
  return check.is_object() ? check : base::Json::object();
}

// cannotTell is kept apart from no because callers treat them differently: keyNeeded and keyPut
// refuse only on no, while legacyKeyFile accepts only yes.
keyVerdict keyMatchesCheck(std::string_view key, const base::Json& check) {
  if (!check.is_object() || !base::JsonFlag(check, "present")) return keyVerdict::cannotTell;
  return keycheck::Matches(key, base::JsonText(check, "salt"), base::JsonText(check, "verifier"))
             ? keyVerdict::yes
             : keyVerdict::no;
}

// The name is joined to the old folder without a check, so callers must first have got a non-empty
// path for it from keyFilePath. The key is copied and the old file stays. A failed check or write
// gives nullopt, the same as finding no old key.
std::optional<std::string> legacyKeyFile(const Session& s, std::int64_t volumeID,
                                         std::string_view name, const fs::path& target) {
  const std::string dir = edition::LegacyKeyDir();
  if (!edition::SelfHosted() || dir.empty()) return std::nullopt;
  std::optional<std::string> bytes = readKeyFile(fs::path(dir) / std::string(name));
  if (!bytes) return std::nullopt;
  try {
    if (keyMatchesCheck(*bytes, keyCheckFor(s, volumeID)) != keyVerdict::yes) return std::nullopt;
    writeKeyFile(target, *bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bytes;
}

// Shares its code with the missing-key error of keyNeeded; wrong_key in the data tells the two
// apart. An empty fingerprint is left out of the message but still sent in the data.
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

// With the home folder "/home/ann", "/home/ann/keys/a.key" becomes "~/keys/a.key". Used for text
// shown to the user, while the path fields of answers keep the full form.
std::string tildePath(const fs::path& path) {
  const std::string home = platform::HomeDir().string();
  const std::string text = path.string();
  if (home.empty() || !base::HasPrefix(text, home)) return text;
  // Only the home folder itself or what lies inside it: "/home/ann2" is not inside "/home/ann".
  if (text.size() > home.size() && text[home.size()] != '/' && home.back() != '/') return text;
  return "~" + text.substr(home.size());
}

// Throws when the key is missing or known to be wrong. A plain return does not prove a match: it
// also follows when no path can be formed, when the key check cannot be fetched, or when the
// verdict is cannotTell. With moving set, a volume that was not deployed before is checked too.
void Agent::keyNeeded(const base::Context&, const Session& s, std::int64_t volumeID,
                      const base::Json& appliance, bool moving) const {
  const base::Json key = keyObject(appliance);
  if (!base::JsonFlag(key, "protected")) return;
  if (!moving && !base::JsonFlag(key, "deployed_before")) return;
  const std::string file = base::JsonText(key, "file");
  const fs::path path = keyFilePath(file);
  if (path.empty()) return;
  // Only success matters here, for the log line; the bytes are read again from the new path below.
  if (!present(path) && legacyKeyFile(s, volumeID, file, path)) {
    log.Printf("key: %s carried over from the old folder to %s (verified against the volume's key "
               "check)",
               file, path);
  }
  const std::string name = keyDisplayName(file);
  std::optional<std::string> bytes = readKeyFile(path);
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
    // Without an answer from the control plane the key on disk is accepted as it is, so an outage
    // does not block the operation.
    return;
  }
  if (keyMatchesCheck(*bytes, check) == keyVerdict::no) {
    throw keyRefusedError(volumeID, name, file, path, base::JsonText(check, "fingerprint"));
  }
}

// The answer starts with present as false and gains fields as facts become known. matches and
// fingerprint are added only after a yes or no verdict, so a missing matches means unknown, not
// false.
base::OrderedJson Agent::keyStatus(const base::Context&, const base::Json& params) const {
  std::shared_ptr<const Session> s = current();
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
  // The result can be dropped because the read that follows finds the file if it was carried over.
  if (!present(path) && deployedBefore) legacyKeyFile(*s, volumeID, file, path);
  std::optional<std::string> bytes = readKeyFile(path);
  if (!bytes) return answer;
  answer["present"] = true;
  base::Json check;
  try {
    check = keyCheckFor(*s, volumeID);
  } catch (const std::exception&) {
    return answer;
  }
  const keyVerdict verdict = keyMatchesCheck(*bytes, check);
  if (verdict != keyVerdict::cannotTell) {
    answer["matches"] = verdict == keyVerdict::yes;
    answer["fingerprint"] = base::JsonText(check, "fingerprint");
  }
  return answer;
}

base::OrderedJson Agent::keyPut(const base::Context&, const base::Json& params) const {
  std::shared_ptr<const Session> s = current();
  if (!s) notSignedIn();
  const std::int64_t volumeID = volumeParam(params);
  const std::string key(base::TrimSpace(base::JsonText(params, "key")));
  if (key.empty()) throw paramError("key is required: paste the volume's key");
  // Trimming has already removed a newline pasted at either end, so this refuses only line breaks
  // inside the text. The length limit also applies to the trimmed key: 4096 bytes pass, 4097 do
  // not.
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
    // With a 404 check stays null, the verdict becomes cannotTell and the key is stored
    // unverified. Any other failure ends the call before a file is touched.
    const auto* refusal = base::As<api::Error>(e);
    // The cause's text only: kept as a cause, a refusal would map to its own code.
    if (!refusal || refusal->Status != 404) {
      throw localError(
          base::Sprintf("the key cannot be checked right now (%v); try again in a moment", e));
    }
  }
  const std::string fingerprint = base::JsonText(check, "fingerprint");
  // This must stay ahead of the folder and file steps, as the message promises that nothing was
  // changed.
  if (keyMatchesCheck(key, check) == keyVerdict::no) {
    throw paramError(base::Sprintf(
        "that is not the key %s was created with (its fingerprint is %s); nothing was changed",
        name, fingerprint));
  }

  const fs::path dir = path.parent_path();
  try {
    privateFolder(dir);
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
  if (std::optional<std::string> old = readKeyFile(path)) {
    // The old content is trimmed as the new key was, so a file that differs only by a final
    // newline counts as unchanged and is neither renamed nor rewritten.
    if (base::TrimSpace(*old) == key) {
      answer["unchanged"] = true;
      return answer;
    }
    try {
      // The rename has to come before the write, which replaces whatever is at path and would
      // destroy the old key. The new name goes into the answer so that the user can find it.
      answer["replaced"] = setAside(path, clock.Now()).string();
    } catch (const std::exception& e) {
      throw localError(base::Sprintf("cannot set aside the key file already at %s: %v", path, e));
    }
  }
  try {
    base::WriteFileAtomic(path, key, 0600);
  } catch (const std::exception& e) {
    throw localError(base::Sprintf("cannot write %s: %v", path, e));
  }
  return answer;
}

}  // namespace velx::agent
