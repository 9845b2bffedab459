/*
 * Builds what the commands of one run share and holds the dialogue with the user. resolve()
 * settles the profile, api() makes the client from it and hands it to warnIfInsecure(), and both
 * results stay in the context, so later calls get the same objects. confirm() and readPassword()
 * prompt on the error stream, read the run's input and refuse by throwing an exitError.
 * savedProfileIsCustomer() stands apart: it reads the raw arguments and stores nothing.
 */
#include "cmd/app.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "hw/hw.h"
#include "platform/constants.h"

namespace velx::cmd {

std::function<std::vector<int>(std::string_view)> takenPortsProbe = [](std::string_view container) {
  return hw::EngineTakenPorts("", container);
};

// The context keeps just the addresses of the two streams, so both must outlive it.
app::app(BuildInfo build_, std::ostream& out_, std::ostream& errOut_, Input in_)
    : build(std::move(build_)), out(&out_), errOut(&errOut_), in(std::move(in_)) {}

const config::Resolved& app::resolve() {
  // res is set after the address check and the resolution have both succeeded, so a throw leaves
  // it empty and the next call tries again.
  if (res) return *res;
  if (!g.apiBase.empty()) g.apiBase = checkURL("--api", g.apiBase);
  res = config::Resolve(g.profile, g.apiBase, g.token, g.caCert, g.insecure);
  return *res;
}

std::shared_ptr<velx::api::Client> app::api(bool allowNoToken) {
  if (client) return client;
  const config::Resolved& r = resolve();
  if (r.Token.empty() && !allowNoToken) throw exitError(3, std::string(errNotLoggedIn.text()));
  std::shared_ptr<velx::api::Client> made = velx::api::New(r, userAgent());
  warnIfInsecure(*made);
  client = std::move(made);
  return client;
}

void app::warnIfInsecure(const velx::api::Client& c) {
  if (!c.Insecure() || warned) return;
  *errOut << edition::CommandName() << ": warning: TLS verification is off (--insecure)\n";
  errOut->flush();
  warned = true;
}

std::string app::userAgent() const {
  return base::Sprintf("velx-cli/%s (%s)", build.Version, platform::PlatformText());
}

void app::confirm(std::string_view question) {
  if (g.yes) return;
  if (!isTerminal(in)) {
    throw exitError(5, std::string(question) + " (add --yes to confirm non-interactively)");
  }
  *errOut << question << " [y/N] ";
  errOut->flush();
  // One word on the line is the answer; none, or more than one, is no answer.
  std::vector<std::string> words = base::Fields(in.ReadLine().text);
  std::string answer = words.size() == 1 ? base::ToLower(words[0]) : "";
  if (answer == "y" || answer == "yes") return;
  throw exitError(5, "cancelled");
}

std::string app::readPassword(std::string_view prompt, const std::string& file, bool twice) {
  auto refuse = [](std::string msg) -> std::string { throw exitError(2, std::move(msg)); };
  if (!file.empty()) {
    std::string data;
    try {
      data = base::ReadFile(file);
    } catch (const base::FileError& e) {
      return refuse("cannot read " + file + ": " + e.Reason());
    } catch (const std::exception& e) {
      return refuse("cannot read " + file + ": " + e.what());
    }
    std::string_view first(data);
    // Without a newline find gives npos and the whole text stays. "secret\r\n" is cut at index 7
    // to "secret\r", and the loop then drops the carriage return. Spaces are kept here, while the
    // other two sources are trimmed.
    first = first.substr(0, first.find('\n'));
    while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.empty()) return refuse(file + " is empty");
    return std::string(first);
  }

  if (!isTerminal(in)) {
    std::string password(base::TrimSpace(in.ReadLine().text));
    if (password.empty()) {
      return refuse("no password given (pass --password-file or pipe it on stdin)");
    }
    return password;
  }

  // readSecret may throw before it calls show; the prompt is then printed late, so that the
  // message still has its context. The final newline stands in for the user's Enter, which was not
  // echoed.
  auto ask = [&](std::string_view suffix, bool failureIsEmpty) -> std::string {
    bool shown = false;
    auto show = [&] {
      *errOut << prompt << suffix;
      errOut->flush();
      shown = true;
    };
    std::string typed;
    try {
      typed = readSecret(in, show);
    } catch (const std::exception& e) {
      if (!shown) show();
      if (!failureIsEmpty) {
        *errOut << "\n";
        refuse(base::Sprintf(
            "could not read from this terminal (%s); pass --password-file or pipe it on stdin",
            e.what()));
      }
    }
    *errOut << "\n";
    errOut->flush();
    return std::string(base::TrimSpace(typed));
  };

  std::string password = ask(" (hidden): ", false);
  // A failed second reading counts as empty text, so after a non-empty first password it ends as a
  // mismatch rather than as a terminal error.
  if (twice && ask(" again: ", true) != password) return refuse("the two passwords differ");
  if (password.empty()) return refuse("no password given");
  return password;
}

bool app::savedProfileIsCustomer() const {
  // A token named on the command line says nothing about the saved profile.
  std::string name;
  for (std::size_t i = 0; i < rawArgs.size(); ++i) {
    std::string_view a = rawArgs[i];
    if (a == "--profile" && i + 1 < rawArgs.size()) {
      name = rawArgs[i + 1];
    } else if (a.starts_with("--profile=")) {
      name = a.substr(std::string_view("--profile=").size());
    } else if (a == "--token" || a.starts_with("--token=")) {
      return false;
    }
  }
  try {
    // Only the file can say "operator": false; without that key the credential store, which is
    // slow to reach, need not be asked for the token.
    std::optional<std::string> text = base::ReadKeptFileIfExists(config::Path(), config::kFileLimit);
    if (!text || text->find("\"operator\"") == std::string::npos) return false;
    config::Resolved r = config::Resolve(name, "", "", "", false);
    // The text search above may have matched another profile's entry, so the resolved profile
    // decides. An absent operator value is not taken for false.
    return r.Source == "file" && r.Operator.has_value() && !*r.Operator;
  } catch (const std::exception&) {
    return false;
  }
}

bool isTerminal(const Input& in) { return in.Terminal(); }

std::string readSecret(Input& in, const std::function<void()>& ready) {
  Line line = in.ReadHiddenLine(ready);
  if (!line.text.empty()) return std::move(line.text);
  throw base::Error(line.error);
}

}  // namespace velx::cmd
