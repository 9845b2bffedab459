// The release-feed client: reads the feed's latest.json, and fetches a release's program after
// checking the feed's signed checksum list and the archive against it.
//
// The feed, under the download base:
//   cli/latest.json   {"version", "released", "notes_url", "files": {platform: {"url",
//                     "sha256", "sums_url", "sig_url"}}}; sums_url defaults to SHA256SUMS
//                     beside the archive, sig_url to the checksum list's address with
//                     ".minisig"
//   SHA256SUMS        lines "<sha256 hex> <name>" ("*name" matches name)
//   SHA256SUMS.minisig   its minisign signature (update/signature.h)
//   the archive       a ZIP file (name ending ".zip") or a gzip-compressed TAR file holding
//                     the program (update/archive.h)
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"

namespace velx::update {

// Bytes read at most; reading stops there without an error of its own, so a longer file fails
// to decode, its signature check or the checksum comparison.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSumsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSignatureBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{256} << 20;

struct ManifestFile {
  std::string url;
  std::string sha256;    // may be empty
  std::string sums_url;  // may be empty
  std::string sig_url;   // may be empty
};

struct Manifest {
  std::string version;
  std::string released;
  std::string notes_url;
  std::map<std::string, ManifestFile> files;  // by platform name ("linux-amd64")
};

class Client {
 public:
  // Every request's client; null: one with a 300 s limit.
  std::shared_ptr<const api::HTTPClient> HTTP;
  // The download base; trailing "/" removed before use.
  std::string Base;
  // Public key text of the signature check; empty: the built-in release key.
  std::string PubKey;
  // The "User-Agent" of every request.
  std::string UserAgent;

  // The feed's latest.json. Throws "latest.json: <cause>" when it does not decode and
  // "latest.json: no version or files" when either is empty; get's errors unchanged.
  Manifest Latest() const;

  // The program of the manifest's build for this platform, after the signed checksum list
  // vouched for its archive; nothing is written anywhere. The archive must be the one the list
  // names for the manifest's version: its name must hold the version ("%s is not a build of
  // %s; not installing it"), so a feed cannot pass an older signed release off as newer.
  std::string Fetch(const Manifest& manifest) const;

  // The body of a GET of url, at most limit bytes. "cannot fetch %s: %w" when no answer came
  // (the time limit included), "%s: HTTP %d" for a status other than 200.
  std::string get(std::string_view url, std::size_t limit) const;

 private:
  const api::HTTPClient& http() const;
};

// The checksum of name in a checksum list: the first field of the first line of exactly two
// fields whose second, without one leading "*", is name; "" when none.
std::string sumEntry(std::string_view sums, std::string_view name);

}  // namespace velx::update
