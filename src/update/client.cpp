/*
 * Turns a release feed into the bytes of a program, held in memory throughout. Latest downloads
 * and decodes the manifest, and Fetch picks this platform's entry from it. Fetch then works in a
 * fixed order: the checksum list is verified before any entry is read from it, and the archive is
 * hashed before it is unpacked. Downloads go through get, which turns transport failures and
 * statuses other than 200 into exceptions.
 */
#include "update/client.h"

#include <chrono>

#include <sodium.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "update/archive.h"
#include "update/signature.h"
#include "update/version.h"

namespace velx::update {
namespace {

constexpr std::chrono::seconds kDefaultLimit{300};

// Null would come out as "number", so callers handle null before asking.
const char* kindOf(const base::Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "list";
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "true or false";
  return "number";
}

// A text member of obj: absent or null is "", anything but a text is refused.
std::string textField(const base::Json& obj, const std::string& key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw base::Error(base::Sprintf("%s%s is a %s, not a text", where, key, kindOf(*it)));
  }
  return it->get<std::string>();
}

// Absent and null members leave empty fields instead of failing here; Latest then refuses a
// manifest without a version or files. Unknown members are ignored.
Manifest decodeManifest(std::string_view body) {
  base::Json doc = base::ParseJSON(body);
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object())
    throw base::Error(base::Sprintf("the feed is a %s, not an object", kindOf(doc)));
  m.version = textField(doc, "version", "");
  m.released = textField(doc, "released", "");
  m.notes_url = textField(doc, "notes_url", "");
  auto files = doc.find("files");
  if (files == doc.end() || files->is_null()) return m;
  if (!files->is_object()) {
    throw base::Error(base::Sprintf("files is a %s, not an object", kindOf(*files)));
  }
  for (const auto& [platform, entry] : files->items()) {
    // Prefixes the field name in errors, as in "files.linux-amd64.url is a number, not a text".
    const std::string where = "files." + platform + ".";
    if (entry.is_null()) {
      // The platform stays in the map with four empty texts, so it still counts as present.
      m.files[platform] = {};
      continue;
    }
    if (!entry.is_object()) {
      throw base::Error(base::Sprintf("files.%s is a %s, not an object", platform, kindOf(entry)));
    }
    m.files[platform] = {textField(entry, "url", where), textField(entry, "sha256", where),
                         textField(entry, "sums_url", where), textField(entry, "sig_url", where)};
  }
  return m;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::Sprintf("%x",
                       std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// "a/b/velx.zip" gives "velx.zip", a text without a slash is returned whole, and one ending in a
// slash gives "". A query string would stay part of the name.
std::string afterLastSlash(std::string_view url) {
  std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

// The fallback is built on first use and shared by every Client without its own HTTP. The
// reference otherwise lives only as long as the object HTTP points to.
const api::HTTPClient& Client::http() const {
  if (HTTP) return *HTTP;
  static const api::HTTPClient fallback(
      api::HTTPSettings{.tls = {}, .keepAlive = false, .timeout = kDefaultLimit, .pool = {}});
  return fallback;
}

std::string Client::get(std::string_view url, std::size_t limit) const {
  api::HTTPRequest request;
  request.method = "GET";
  request.url = std::string(url);
  if (!UserAgent.empty()) request.headers = {{"User-Agent", UserAgent}};
  request.maxAnswer = limit;
  api::HTTPAnswer answer;
  try {
    answer = http().Do(request);
  } catch (const std::exception& e) {
    throw base::Errorf("cannot fetch %s: %w", url, e);
  }
  if (answer.status != 200) throw base::Error(base::Sprintf("%s: HTTP %d", url, answer.status));
  // Returning a member would copy it without the move, and an archive body can be large.
  return std::move(answer.body);
}

Manifest Client::Latest() const {
  std::string base(Base);
  while (base::HasSuffix(base, "/")) base.pop_back();
  // Kept outside the try below, so a download error is not labelled as a decoding error.
  std::string body = get(base + "/cli/latest.json", kMaxManifestBytes);
  Manifest m;
  try {
    m = decodeManifest(body);
  } catch (const std::exception& e) {
    throw base::Errorf("latest.json: %w", e);
  }
  if (m.version.empty() || m.files.empty()) throw base::Error("latest.json: no version or files");
  // A version that cannot be compared would read as "not newer": say so instead. Other texts
  // that are not versions are never newer, as before.
  try {
    // The parsed value is dropped; the call is made for its exception alone.
    ParseVersion(m.version);
  } catch (const VersionTooLarge& e) {
    throw base::Errorf("latest.json: %w", e);
  } catch (const base::Error&) {
  }
  return m;
}

std::string Client::Fetch(const Manifest& manifest) const {
  const std::string_view platform = platform::PlatformText();
  auto found = manifest.files.find(std::string(platform));
  if (found == manifest.files.end()) {
    throw base::Error(base::Sprintf("no build of %s for %s", manifest.version, platform));
  }
  const ManifestFile& file = found->second;
  std::string sumsURL = file.sums_url;
  if (sumsURL.empty()) {
    std::size_t slash = file.url.rfind('/');
    // "r/v1/velx.zip" gives "r/v1/SHA256SUMS"; an address without a slash gives just "SHA256SUMS".
    sumsURL = (slash == std::string::npos ? "" : file.url.substr(0, slash + 1)) + "SHA256SUMS";
  }
  // Built from the final list address, so a feed that moves only the list moves the default
  // signature address with it.
  std::string sigURL = file.sig_url.empty() ? sumsURL + ".minisig" : file.sig_url;

  std::string sums = get(sumsURL, kMaxSumsBytes);
  std::string sig = get(sigURL, kMaxSignatureBytes);
  // Must stay ahead of sumEntry: the checksum taken from the list decides below which archive is
  // accepted.
  ParsePublicKey(PubKey.empty() ? edition::ReleasePublicKey() : std::string_view(PubKey))
      .Verify(sums, sig);

  const std::string name = afterLastSlash(file.url);
  // The lookup uses the last part of the feed's address, so a renamed archive needs a matching
  // name in the list.
  const std::string signedSum = sumEntry(sums, name);
  if (signedSum.empty()) throw base::Error("SHA256SUMS has no entry for " + name);
  // The signature covers the list, not latest.json: only the archive's signed name ties it to
  // the version the feed announces.
  const std::string version = versionCore(manifest.version);
  if (!base::Contains(name, version)) {
    throw base::Error(base::Sprintf("%s is not a build of %s; not installing it", name, version));
  }
  // The feed's own checksum is optional and can only cause a refusal. Comparing it here finds a
  // disagreement before the archive is downloaded.
  if (!file.sha256.empty() && !base::EqualFold(file.sha256, signedSum)) {
    throw base::Error("latest.json and the signed SHA256SUMS disagree about the archive checksum");
  }
  std::string archive = get(file.url, kMaxArchiveBytes);
  // Letter case is ignored because hex digits may be written either way.
  if (!base::EqualFold(sha256Hex(archive), signedSum)) {
    throw base::Error("downloaded archive does not match its signed checksum; not installing it");
  }
  // The name's ending chooses between ZIP and gzip-compressed TAR, so the name checked against the
  // list is passed on.
  return extractBinary(archive, name);
}

std::string sumEntry(std::string_view sums, std::string_view name) {
  for (const std::string& line : base::Split(sums, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // Blank lines and names containing spaces do not give two fields and are passed over.
    if (fields.size() != 2) continue;
    // When a name is listed twice, the earlier line wins.
    if (base::TrimPrefix(fields[1], "*") == name) return fields[0];
  }
  return "";
}

}  // namespace velx::update
