#include "agent/diagnostics/redact.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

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

// RE2's memory for the name pattern and its folded set, whatever the number of names.
constexpr std::int64_t kNameMemoryBudget = std::int64_t{64} << 20;

}  // namespace

struct nameRedactor::Patterns {
  Patterns(const std::string& pattern, const RE2::Options& options, const RE2::Options& folding)
      : names(pattern, options), folded(folding, RE2::ANCHOR_BOTH) {}

  // Group 1 the leading delimiter, group 2 the name, group 3 the trailing delimiter. It has no
  // group per name, so matching stays linear in the text whatever the number of names.
  RE2 names;
  // The alternatives again, each matched whole and ignoring case, in pattern order.
  RE2::Set folded;
};

std::string redact(std::string_view text) {
  std::string out = base::MaskAddressSecrets(text);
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

  RE2::Options options;
  options.set_log_errors(false);
  // A fixed budget with room for a few thousand names; the default is sized for hand-written
  // patterns.
  options.set_max_mem(kNameMemoryBudget);
  RE2::Options folding = options;
  folding.set_case_sensitive(false);
  std::vector<std::string> quoted;
  quoted.reserve(kept.size());
  std::string pattern = "(?i)(^|[^A-Za-z0-9_])(";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    quoted.push_back(RE2::QuoteMeta(kept[i].first));
    if (i > 0) pattern += '|';
    pattern += quoted.back();
  }
  pattern += ")([^A-Za-z0-9_]|$)";

  auto compiled = std::make_shared<nameRedactor::Patterns>(pattern, options, folding);
  if (!compiled->names.ok()) return r;
  for (const std::string& alternative : quoted) {
    if (compiled->folded.Add(alternative, nullptr) < 0) return r;
  }
  if (!compiled->folded.Compile()) return r;
  for (const auto& [name, replacement] : kept) r.byAlternative.push_back(replacement);
  r.rx = std::move(compiled);
  return r;
}

const std::string* nameRedactor::replacementOf(std::string_view name) const {
  if (auto it = names.find(name); it != names.end()) return &it->second;
  std::vector<int> hits;
  if (!rx->folded.Match(re2::StringPiece(name.data(), name.size()), &hits) || hits.empty()) {
    return nullptr;
  }
  return &byAlternative[static_cast<std::size_t>(*std::min_element(hits.begin(), hits.end()))];
}

std::string nameRedactor::apply(std::string_view text) const {
  std::string out(text);
  applyAll(pathRedactions(), out);
  if (!rx) return out;
  out = validUTF8(out);

  re2::StringPiece m[4];  // the match and its three groups
  // A name whose leading delimiter was the previous name's trailing one is caught by the second
  // pass ("photos,photos").
  for (int pass = 0; pass < 2; ++pass) {
    std::string result;
    result.reserve(out.size());
    std::size_t pos = 0;
    while (pos <= out.size() &&
           rx->names.Match(out, pos, out.size(), RE2::UNANCHORED, m, 4)) {
      auto start = static_cast<std::size_t>(m[0].data() - out.data());
      result.append(out, pos, start - pos);
      std::string_view name(m[2].data(), m[2].size());
      const std::string* replacement = replacementOf(name);
      result.append(m[1].data(), m[1].size());
      result.append(replacement ? std::string_view(*replacement) : name);
      result.append(m[3].data(), m[3].size());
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
