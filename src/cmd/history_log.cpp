#include "cmd/history_log.h"

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/time.h"
#include "config/config.h"
#include "edition/edition.h"

namespace velx::cmd {
namespace {

// The log keeps kHistoryLines lines of arguments; a file far larger is read as no log (and
// replaced by the new line alone) rather than read whole.
constexpr std::size_t kHistoryFileLimit = 16 << 20;

constexpr std::string_view kMask = "***";
// Enrolment codes begin with the product's short word and a hyphen; a code is at least 12
// bytes, so a shorter argument with the prefix is recorded as it is.
constexpr std::string_view kCodePrefix = "velx-";
constexpr std::size_t kCodeMinBytes = 12;

constexpr std::array<std::string_view, 8> kMaskedFlags{
    "--token",      "--key",        "--password",     "--secret",
    "--secret-key", "--access-key", "--recovery-key", "--chap-secret"};

// The global flags that take a value, besides the masked ones, and --to of `export download`;
// any other flag is taken for a switch. Only needed to find the positional arguments of
// `config set` and `export download`.
constexpr std::array<std::string_view, 5> kValueFlags{"--profile", "--api", "--ca-cert",
                                                      "--output", "--to"};
constexpr std::string_view kValueShorts = "o";

bool isMaskedFlag(std::string_view a) {
  for (std::string_view f : kMaskedFlags) {
    if (a == f) return true;
  }
  return false;
}

bool takesValue(std::string_view flag) {
  if (isMaskedFlag(flag)) return true;
  for (std::string_view f : kValueFlags) {
    if (flag == f) return true;
  }
  return false;
}

// The places of the positional arguments: flags and the values they take are skipped, and
// everything after "--" is positional.
std::vector<std::size_t> positionals(const std::vector<std::string>& args) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.push_back(i);
      break;
    }
    if (a.starts_with("--")) {
      if (a.find('=') == std::string_view::npos && takesValue(a)) ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // A cluster of short flags: the first that takes a value takes the rest of the cluster,
      // or the next argument when the cluster ends with it.
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (kValueShorts.find(a[j]) == std::string_view::npos) continue;
        if (j + 1 == a.size()) ++i;
        break;
      }
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// The argument as one unambiguous line of UTF-8 text: a backslash is written "\\", a line
// break, carriage return or tab "\n", "\r", "\t", any other control byte (C0, DEL) and every
// byte that is not part of valid UTF-8 "\xHH", a C1 control character "\u00HH". So no argument
// adds lines that pass for other runs, replays terminal escapes when the file is shown, or is
// mistaken for another argument; everything else is kept as it was received.
std::string oneLine(std::string_view arg) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, std::string_view prefix, unsigned value) {
    out += prefix;
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
  };
  std::string out;
  out.reserve(arg.size());
  for (std::size_t at = 0; at < arg.size();) {
    unsigned char c = static_cast<unsigned char>(arg[at]);
    if (c < 0x80) {
      ++at;
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        hex(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    base::DecodedRune r = base::DecodeRune(arg.substr(at));
    if (r.rune == base::kRuneError && r.size == 1) {
      hex(out, "\\x", c);
    } else if (r.rune >= 0x80 && r.rune <= 0x9F) {
      hex(out, "\\u00", static_cast<unsigned>(r.rune));
    } else {
      out.append(arg.substr(at, r.size));
    }
    at += r.size;
  }
  return out;
}

std::string maskOne(std::string_view a) {
  if (edition::EnrolLink(a)) {
    return std::string(a.substr(0, a.find("://"))) + "://" + std::string(kMask);
  }
  if (a.starts_with(kCodePrefix) && a.size() >= kCodeMinBytes) {
    return std::string(kCodePrefix) + std::string(kMask);
  }
  return base::MaskAddressSecrets(a);
}

}  // namespace

namespace {

// "https://host/***" of a link; the mask alone when it has no scheme and host.
std::string maskLink(std::string_view link) {
  try {
    base::URL url = base::ParseURL(base::TrimSpace(link));
    if (!url.Scheme.empty() && !url.Host.empty()) {
      const std::size_t at = url.Host.rfind('@');
      return url.Scheme + "://" + url.Host.substr(at == std::string::npos ? 0 : at + 1) + "/" +
             std::string(kMask);
    }
  } catch (const std::exception&) {
  }
  return std::string(kMask);
}

}  // namespace

std::vector<std::string> maskArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (std::string_view a : args) {
    if (maskNext) {
      out.emplace_back(kMask);
      maskNext = false;
      continue;
    }
    if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
      std::string_view flag = a.substr(0, a.find('='));
      out.push_back(std::string(flag) + "=" +
                    (isMaskedFlag(flag) ? std::string(kMask) : maskOne(a.substr(flag.size() + 1))));
      continue;
    }
    if (isMaskedFlag(a)) {
      out.emplace_back(a);
      maskNext = true;
      continue;
    }
    out.push_back(maskOne(a));
  }

  // `config set token <value>` carries the token as a positional value.
  std::vector<std::size_t> pos = positionals(args);
  // The link of `export download` is the secret of a plain export: its scheme and host stay.
  if (pos.size() >= 3 && args[pos[0]] == "export" && args[pos[1]] == "download") {
    out[pos[2]] = maskLink(args[pos[2]]);
  }
  if (pos.size() >= 4 && args[pos[0]] == "config" && args[pos[1]] == "set" &&
      base::ToLower(args[pos[2]]) == "token") {
    out[pos[3]] = kMask;
  }
  return out;
}

void recordHistory(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "completion" || args[0] == "__complete") return;
  try {
    std::filesystem::path dir = config::Dir();
    base::CheckKeptFolder(dir, true);

    std::vector<std::string> masked = maskArgs(args);
    for (std::string& arg : masked) arg = oneLine(arg);
    std::string line =
        base::FormatRFC3339(std::chrono::system_clock::now()) + " velx " + base::Join(masked, " ");

    std::filesystem::path path = dir / kHistoryFile;
    std::vector<std::string> lines;
    try {
      std::optional<std::string> old = base::ReadKeptFileIfExists(path, kHistoryFileLimit);
      if (old && !old->empty()) {
        std::string_view text = *old;
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        lines = base::Split(text, "\n");
      }
    } catch (const std::exception&) {
      lines.clear();
    }
    lines.push_back(std::move(line));
    std::size_t first = lines.size() > kHistoryLines ? lines.size() - kHistoryLines : 0;

    std::string data;
    for (std::size_t i = first; i < lines.size(); ++i) data += lines[i] + "\n";
    // The temporary file is this process's own, so two runs at once never mix their writes.
    // Not flushed to disk: every run writes the log, and losing a line to a crash costs nothing.
    base::WriteFileAtomic(path, data, 0600, base::Sync::No);
  } catch (...) {
    // The history is a courtesy to support; it never stops a command.
  }
}

}  // namespace velx::cmd
