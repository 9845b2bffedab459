#include "cmd/history_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Appends line to a log that holds old, fewer than kHistoryLines lines each ending with one
// newline: one write at the end of the file, which a run at the same time cannot split.
// False, with nothing written, when the log must be written whole instead: it is full, it
// does not end with exactly one newline, or the file at the name is no longer the private
// regular file of this size that was read.
bool appendLine(const std::filesystem::path& path, std::string_view old, const std::string& line) {
  if (old.empty() || old.back() != '\n' || (old.size() > 1 && old[old.size() - 2] == '\n')) {
    return false;
  }
  if (static_cast<std::size_t>(std::count(old.begin(), old.end(), '\n')) >= kHistoryLines) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const std::string data = line + "\n";
  bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
              (st.st_uid == ::geteuid() || st.st_uid == 0) &&
              static_cast<std::size_t>(st.st_size) == old.size();
  if (done) {
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    // A short write leaves a log without its final newline, which the next run writes whole.
    done = n >= 0;
  }
  ::close(fd);
  return done;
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
      if (old && appendLine(path, *old, line)) return;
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
