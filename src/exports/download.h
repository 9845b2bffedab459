// Downloading an export from its link: the link answers with a JSON listing of the zip parts
// (or an HTML page, when the listing is listing.json beside it); each part is fetched into the
// folder under its name with ".part" added, resumed from that file's length with a ranged GET,
// checked against the listed SHA-256 and then renamed into place. A part already there with
// the listed length and digest is kept. One part at a time, one request at a time, on the
// caller's thread; parts stream to disk and are never held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

namespace velx::exports {

// A listing that is no more: 404 or 410 on the link.
inline constexpr base::Sentinel errLinkNotValid(
    "this link is not valid any more: it expired, was removed, or was never one");

struct ListingPart {
  std::int64_t N = 0;   // n
  std::string File;     // file: a zip part's name
  std::int64_t Bytes = 0;
  std::string SHA256;   // 64 hex digits, either case
  std::string URL;      // url: resolved by Fetch against where the listing came from
};

struct Listing {
  std::string Volume;
  std::string ExportID;
  std::string Scheme;
  std::string PresentationType;  // may be empty
  std::int64_t SizeBytes = 0;
  std::int64_t Bytes = 0;
  std::string ExpiresAt;  // as the service writes it; may be empty
  std::vector<ListingPart> Parts;

  base::OrderedJson ToJson() const;
};

struct DownloadReport {
  Listing listing;
  std::string Dir;
  std::vector<std::string> Files;  // every part, in listing order, kept or fetched
  std::int64_t Fetched = 0;
  std::int64_t Kept = 0;
  std::int64_t Bytes = 0;  // the listed bytes of every part

  base::OrderedJson ToJson() const;
};

struct DownloadSettings {
  int attempts = 3;                                  // per part
  std::chrono::milliseconds retryWait{2000};         // times the attempt: 2 s, then 4 s
  std::size_t bufferBytes = std::size_t{1} << 20;    // of the copy to disk
  std::chrono::milliseconds progressInterval{2000};  // between progress calls of a request
  std::size_t listingMax = std::size_t{1} << 20;     // of a listing's body
  std::chrono::milliseconds idleLimit{60000};        // no byte of a part for this long: retried
  const base::Clock* clock = &base::SystemClock();
  // Waits between attempts; base::SleepFor unless replaced.
  std::function<void(const base::Context& ctx, std::chrono::milliseconds wait)> sleep;
};

// (file name, bytes on disk, bytes expected).
using DownloadProgress =
    std::function<void(const std::string& file, std::int64_t have, std::int64_t want)>;
using DownloadLog = std::function<void(const std::string& line)>;

// Fetches the listing, makes the folder (0755) and brings every part into it. A part's failure
// ends the download as "<file>: <cause>"; soFar, when given, holds what was done until then.
DownloadReport Download(const base::Context& ctx, const api::HTTPClient& client,
                        std::string_view link, const std::string& dir,
                        const DownloadProgress& progress, const DownloadLog& log,
                        const DownloadSettings& settings = {}, DownloadReport* soFar = nullptr);

// The listing of a link, every part's address resolved and checked.
Listing Fetch(const base::Context& ctx, const api::HTTPClient& client, std::string_view link,
              const DownloadSettings& settings = {});

// Inner steps, open for the tests.
struct listingAnswer {
  std::optional<Listing> listing;  // none: the body did not decode as a listing
  std::string finalURL;            // where the answer came from, after redirects
};
listingAnswer fetchListing(const base::Context& ctx, const api::HTTPClient& client,
                           const std::string& address, const DownloadSettings& settings);
// Whether the listing decodes: every member of the right type when present.
std::optional<Listing> decodeListing(std::string_view body);
// ref resolved against base, as a browser resolves a link on a page.
std::string resolveReference(std::string_view base, std::string_view ref);
// The lower-case hex SHA-256 of a file and its length.
std::pair<std::string, std::int64_t> sumPath(const std::string& path);
// The same of an open file read from where it stands; path names it in errors.
std::pair<std::string, std::int64_t> sumFile(int fd, const std::string& path);

}  // namespace velx::exports
