#include "cmd/volumekey.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/helpers.h"
#include "keycheck/keycheck.h"
#include "keycheck/keyfile.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;

// A copy of a key file named at the prompt is read up to this; no key comes near it.
constexpr std::size_t kKeyCopyLimit = 64 * 1024;

struct keyCheck {
  bool present = false;
  std::string salt;
  std::string verifier;
  std::string fingerprint;

  // Whether key is the volume's key; true when there is no key check to tell.
  bool accepts(std::string_view key) const {
    return !present || keycheck::Matches(key, salt, verifier);
  }
};

keyCheck readKeyCheck(const velx::api::Client& client, const volume& v) {
  base::Json answer;
  try {
    answer = asMap(client.Get(volPath(v, "/key-check")));
  } catch (const std::exception& e) {
    // The cause's text only: a refusal kept as the cause would give its own exit code.
    throw base::Error(base::Sprintf("the key of %s cannot be checked right now: %s", v.Name,
                                    e.what()));
  }
  return {base::JsonFlag(answer, "present"), base::JsonText(answer, "salt"),
          base::JsonText(answer, "verifier"), base::JsonText(answer, "fingerprint")};
}

// The key an answer at the prompt gives: the trimmed content of the file it names, when it
// names an entry that is not a folder; else the answer itself.
std::string keyOfAnswer(const std::string& answer) {
  std::error_code ec;
  const fs::file_status status = fs::status(answer, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return answer;
  std::string key(base::TrimSpace(base::ReadFileLimit(answer, kKeyCopyLimit)));
  if (key.empty()) throw base::Error(base::Sprintf("%s is empty", answer));
  return key;
}

// Writes key to path, first setting aside whatever is there unless it is a file of the same
// trimmed content: an entry that cannot be read as a key file (a link, a file without read
// access) is not known to hold the key, so it is kept too rather than replaced.
void keepKey(app& a, const volume& v, const fs::path& path, const std::string& key) {
  keycheck::privateKeyFolder(path.parent_path());
  if (std::optional<std::string> old = keycheck::readKeyFile(path);
      keycheck::keyFilePresent(path) && !(old && base::TrimSpace(*old) == key)) {
    const fs::path kept = keycheck::setAside(path, base::SystemClock().Now());
    a.printer->Notice("the key file already at %s was kept as %s", path.string(), kept.string());
  }
  keycheck::writeKeyFile(path, key);
  a.printer->Notice(
      "The key of %s is kept on this computer at %s. Vellumix never sees it. If it is lost, the "
      "data cannot be read -- back it up somewhere that is not this computer.",
      v.Name, keycheck::tildePath(path));
}

}  // namespace

void ensureKeyHere(app& a, const velx::api::Client& client, const volume& v, std::string_view os) {
  if (v.Encryption.value_or("") != "customer") return;
  base::Json record = asMap(client.Get(volPath(v, "/appliance"), {{"os", {std::string(os)}}}));
  const base::Json key = asMap(record["key"]);
  if (!base::JsonFlag(key, "protected")) return;
  const std::string file = key.contains("file") && key["file"].is_string()
                               ? key["file"].get<std::string>()
                               : std::string();
  // Only a bare name the key folder can hold, with a home folder to hold it.
  const fs::path path = keycheck::keyFilePath(file);
  if (path.empty()) return;

  const keyCheck check = readKeyCheck(client, v);
  std::string problem;
  if (std::optional<std::string> bytes = keycheck::readKeyFile(path)) {
    if (check.accepts(*bytes)) return;
    problem = base::Sprintf(
        "the key file on this computer (%s) is not the key %s was created with (its fingerprint "
        "is %s).",
        path.string(), v.Name, check.fingerprint);
  } else {
    problem = base::Sprintf(
        "%s is protected by a key only you hold, and the key is not on this computer.", v.Name);
  }
  if (!isTerminal(a.in)) {
    throw base::Error(base::Sprintf(
        "%s Copy its key file from the computer that ran it to %s, then run this again", problem,
        path.string()));
  }
  for (;;) {
    const std::string prompt = base::Sprintf(
        "%s\nPaste the key (Copy key in Vellumix on the computer that ran %s, or the content of "
        "its %s), or the path of a copy of that file [Enter = stop]: ",
        problem, v.Name, file);
    Line typed = a.in.ReadHiddenLine([&] {
      *a.errOut << prompt;
      a.errOut->flush();
    });
    *a.errOut << "\n";
    a.errOut->flush();
    const std::string answer(base::TrimSpace(typed.text));
    if (answer.empty()) throw base::Error(base::Sprintf("no key: %s stays where it is", v.Name));
    const std::string given = keyOfAnswer(answer);
    if (!check.accepts(given)) {
      problem = base::Sprintf("that is not the key %s was created with (its fingerprint is %s).",
                              v.Name, check.fingerprint);
      continue;
    }
    keepKey(a, v, path, given);
    return;
  }
}

}  // namespace velx::cmd
