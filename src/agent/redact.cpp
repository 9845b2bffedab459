#include "agent/redact.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

struct Redaction {
  std::unique_ptr<RE2> rx;
  std::string rewrite;  // RE2's rewrite form: \1 for group 1
};

// The fixed patterns match bytes (Latin-1), so an invalid UTF-8 byte is a character like any
// other: a secret or a PEM block that holds one is still caught whole.
std::unique_ptr<RE2> compileFixed(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto rx = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!rx->ok()) {
    // The patterns are fixed: this is a fault of the build, not of any input.
    std::fprintf(stderr, "velx-agent: redaction pattern %.*s: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), rx->error().c_str());
    std::abort();
  }
  return rx;
}

std::vector<Redaction> compileAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Redaction> out;
  out.reserve(pairs.size());
  for (const auto& [pattern, rewrite] : pairs) {
    out.push_back(Redaction{compileFixed(pattern), std::string(rewrite)});
  }
  return out;
}

// The names after which a value is a secret.
constexpr std::string_view kSecretNames =
    "password|passwd|secret|token|api[_-]?key|access[_-]?key|private[_-]?key|chap[_-]?secret|"
    "key|recovery[_-]?key";

const std::vector<Redaction>& redactions() {
  static const std::string names(kSecretNames);
  static const std::vector<Redaction> list = compileAll({
      {R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)re",
       "[key removed]"},
      {R"re((?s)-----BEGIN [A-Z ]*-----.*?-----END [A-Z ]*-----)re", "[pem removed]"},
      {R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re", "Bearer ***"},
      // Enrolment codes are "velx-" and at least 7 more characters, as the command line's
      // history masks them.
      {R"re(\bvelx-[A-Za-z0-9_-]{7,}\b)re", "velx-***"},
      {R"re((?i)\b()re" + names + R"re()\b(\s*[=:]\s*)\S+)re", R"re(\1\2***)re"},
      // The same names as JSON keys ("token":"...", "chap_password": "..."): the whole string
      // value goes, blanks included.
      {R"re((?i)("(?:[A-Za-z0-9_-]*[_-])?(?:)re" + names +
           R"re()"\s*:\s*)("(?:[^"\\\n]|\\.)*"|[^\s,}\]]+))re",
       R"re(\1"***")re"},
      // The same names ending a longer identifier (VELX_STORE_SECRET_KEY=..., chap_password=...).
      {R"re((?i)\b([A-Za-z0-9_-]*[_-](?:)re" + names + R"re())\b(\s*[=:]\s*)\S+)re",
       R"re(\1\2***)re"},
      // An appliance's log announces its iSCSI secret as "CHAP pass: ..." (or password, secret).
      {R"re((?i)\b(CHAP (?:pass|password|secret))(\s*:\s*)\S+)re", R"re(\1\2***)re"},
      {R"re(\b[A-Za-z0-9+/]{43}=([^A-Za-z0-9+/=]|$))re", R"re([key]\1)re"},
      {R"re(\b[A-HJ-NP-TV-Z2-9]{5}(?:-[A-HJ-NP-TV-Z2-9]{5}){4}\b)re", "[recovery key]"},
      {R"re(\b[0-9a-fA-F]{32,}\b)re", "[hex]"},
      {R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "[email]"},
      {R"re(/Users/[^/\s]+)re", "~"},
      {R"re(/home/[^/\s]+)re", "~"},
  });
  return list;
}

const std::vector<Redaction>& pathRedactions() {
  static const std::vector<Redaction> list = compileAll({
      {R"re((/srv/velx|/mnt/velx/[^/\s"';:,)]+|~/Vellumix/[^/\s"';:,)]+|/Volumes/[^/\s"';:,)]+)/[^"';:,)\n]+)re",
       R"re(\1/[path])re"},
      {R"re(~/(?:Desktop|Documents|Downloads|Pictures|Movies|Music|Library)/[^"';:,)\n]+)re",
       "~/[dir]/[path]"},
  });
  return list;
}

void applyAll(const std::vector<Redaction>& list, std::string& text) {
  for (const Redaction& r : list) RE2::GlobalReplace(&text, *r.rx, r.rewrite);
}

// text with each invalid UTF-8 byte as U+FFFD, as every JSON writer of ours prints it. The name
// pattern reads UTF-8 (names fold case beyond ASCII) and would not see past an invalid byte.
std::string validUTF8(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == base::kRuneError && r.size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out(text);
  applyAll(redactions(), out);
  return out;
}

nameRedactor::nameRedactor() = default;

nameRedactor newNameRedactor(const std::vector<std::string>& texts) {
  nameRedactor r;
  std::vector<std::pair<std::string, std::string>> kept;  // name, replacement
  for (const std::string& raw : texts) {
    std::string name = validUTF8(base::TrimPrefix(base::TrimSpace(raw), "velx-"));
    if (name.size() < 2 || base::EqualFold(name, "velx") || r.names.contains(name)) continue;
    std::string replacement = base::Sprintf("volume-%d", r.names.size() + 1);
    r.names.emplace(name, replacement);
    kept.emplace_back(std::move(name), std::move(replacement));
  }
  if (kept.empty()) return r;

  // Longest first, so that a longer name wins over a shorter one that begins the same way.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string pattern = "(?i)(^|[^A-Za-z0-9_])(";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += '(';
    pattern += RE2::QuoteMeta(kept[i].first);
    pattern += ')';
    r.byAlternative.push_back(kept[i].second);
  }
  pattern += ")([^A-Za-z0-9_]|$)";

  RE2::Options options;
  options.set_log_errors(false);
  // Room for a few thousand names; the default budget is sized for hand-written patterns.
  options.set_max_mem(int64_t{64} << 20);
  auto rx = std::make_shared<RE2>(pattern, options);
  if (!rx->ok()) {
    r.byAlternative.clear();
    return r;
  }
  r.rx = std::move(rx);
  return r;
}

std::string nameRedactor::apply(std::string_view text) const {
  std::string out(text);
  applyAll(pathRedactions(), out);
  if (!rx) return out;
  out = validUTF8(out);

  const int groups = 1 + rx->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
  const std::size_t firstAlternative = 3;
  const std::size_t trailing = static_cast<std::size_t>(groups) - 1;
  // A name whose leading delimiter was the previous name's trailing one is caught by the second
  // pass ("photos,photos").
  for (int pass = 0; pass < 2; ++pass) {
    std::string result;
    std::size_t pos = 0;
    while (pos <= out.size() &&
           rx->Match(out, pos, out.size(), RE2::UNANCHORED, m.data(), groups)) {
      auto start = static_cast<std::size_t>(m[0].data() - out.data());
      result.append(out, pos, start - pos);
      std::string_view name(m[2].data(), m[2].size());
      std::string_view replacement = name;
      if (auto it = names.find(name); it != names.end()) {
        replacement = it->second;
      } else {
        for (std::size_t g = firstAlternative; g < trailing; ++g) {
          if (m[g].data() != nullptr) {
            replacement = byAlternative[g - firstAlternative];
            break;
          }
        }
      }
      result.append(m[1].data(), m[1].size());
      result.append(replacement);
      result.append(m[trailing].data(), m[trailing].size());
      pos = start + m[0].size();
      if (m[0].empty()) {
        // The pattern always takes a name, but never loop on an empty match.
        if (pos < out.size()) result += out[pos];
        ++pos;
      }
    }
    if (pos < out.size()) result.append(out, pos, std::string::npos);
    out = std::move(result);
  }
  return out;
}

}  // namespace velx::agent
