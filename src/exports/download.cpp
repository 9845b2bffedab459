/*
 * Turns a link into a checked listing and brings its parts into a folder, giving a freshly fetched
 * part its final name only after its bytes on disk have been hashed. Control runs from Download
 * through Fetch, which asks fetchListing at up to three addresses, then part by part through
 * fetchPart, which repeats fetchRange until the partial file passes or the attempts run out. The
 * state carried between attempts is the partial file itself: its length decides where the next
 * request starts. Within fetchRange the header sink accepts the answer and opens the file before
 * the body sink writes to it.
 */
#include "exports/download.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"
#include "base/url.h"
#include "exports/format.h"

namespace velx::exports {

namespace {

constexpr std::string_view kPartSuffix = ".part";

// The "200 OK" of an answer's status line, from its code.
std::string statusLine(long status) {
  static const std::map<long, std::string_view> kTexts = {
      {200, "OK"},           {206, "Partial Content"},   {301, "Moved Permanently"},
      {302, "Found"},        {307, "Temporary Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},          {404, "Not Found"},
      {410, "Gone"},         {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  // A code outside the table yields the number alone, so 418 becomes "418" while 404 becomes "404
  // Not Found".
  const auto it = kTexts.find(status);
  return std::to_string(status) + (it == kTexts.end() ? "" : " " + std::string(it->second));
}

// Reads a member of the right type; false when it is present, not null and of another type.
bool readText(const base::Json& obj, const char* key, std::string& into) {
  const auto it = obj.find(key);
  // An absent or null member counts as success and leaves the target at its default; callers that
  // need a value must check for it themselves, as Fetch does for the export id.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

bool readInt(const base::Json& obj, const char* key, std::int64_t& into) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Signed values are taken here and unsigned ones below. A fraction passes neither test and is
  // refused.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    into = it->get<std::int64_t>();
    return true;
  }
  // The bound is checked before the cast: 9223372036854775808 is refused instead of turning into a
  // negative length.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
    into = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  return false;
}

// A file descriptor closed with its scope.
struct fd {
  int n = -1;
  explicit fd(int v) : n(v) {}
  // Not copyable, because two owners of one descriptor would close it twice, and the second close
  // could hit a file opened in between under the same number.
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

// The length of a file in the folder, links not followed; -1 when there is none.
std::int64_t lengthAt(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing entry is reported as -1. Other failures throw, so that an unreadable folder
    // is not mistaken for a part not yet fetched.
    if (errno == ENOENT) return -1;
    throw base::FileError("stat", name, errno);
  }
  return st.st_size;
}

void removeAt(int dir, const std::string& name) {
  // A file that is already gone counts as removed.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw base::FileError("remove", name, errno);
  }
}

// Reads one address for a part into the partial file, from `have` bytes on.
void fetchRange(const base::Context& ctx, const api::HTTPClient& client, int dir,
                const std::string& partial, std::int64_t have, const DownloadProgress& progress,
                const DownloadLog& log, const std::string& file, std::int64_t want,
                const std::string& address, const DownloadSettings& settings) {
  api::HTTPRequest request;
  request.method = "GET";
  request.url = address;
  request.context = ctx;
  request.idleTimeout = settings.idleLimit;
  // Exactly the listed bytes that are missing: a server that sends more is broken.
  if (have > 0) request.headers.emplace_back("Range", base::Sprintf("bytes=%d-%d", have, want - 1));
  const auto tooLong = [&] {
    return base::Errorf("the server sends more than the %d bytes listed for this part", want);
  };

  // Set by flush and the body sink as well. A sink that stores an error here returns false to end
  // the transfer, and the error is rethrown after Do has returned.
  std::exception_ptr failure;  // decided from the headers
  // Stays null until an answer is accepted, so a 403 or 503 leaves the bytes of earlier attempts
  // on disk untouched.
  std::unique_ptr<fd> out;
  // Bytes of the whole partial file, those of earlier attempts included, without what still waits
  // in buffer.
  std::int64_t onDisk = 0;
  std::string buffer;
  buffer.reserve(settings.bufferBytes);
  auto lastProgress = settings.clock->Steady();
  auto flush = [&]() -> bool {
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (left > 0) {
      const ssize_t n = ::write(out->n, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::make_exception_ptr(base::FileError("write", partial, errno));
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    onDisk += static_cast<std::int64_t>(buffer.size());
    buffer.clear();
    const auto now = settings.clock->Steady();
    // Calls are spaced by the interval, except that the flush which completes the part reports
    // regardless, so the caller sees have equal to want.
    if (progress && (now - lastProgress > settings.progressInterval || onDisk == want)) {
      lastProgress = now;
      progress(file, onDisk, want);
    }
    return true;
  };
  auto open = [&](bool append) -> bool {
    // Appending continues a resumed file; otherwise old content is cut off first. O_NOFOLLOW makes
    // the open fail when the name is a symbolic link, so nothing outside the folder is written
    // through it.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int n = ::openat(dir, partial.c_str(), flags, 0644);
    if (n < 0) {
      failure = std::make_exception_ptr(base::FileError("open", partial, errno));
      return false;
    }
    out = std::make_unique<fd>(n);
    ::fchmod(n, 0644);
    // Counting starts at the resumed length, which lets the size limit and the progress calls
    // compare against the full size in both cases.
    onDisk = append ? have : 0;
    return true;
  };
  request.headersSink = [&](long status, const api::HTTPHeaders& headers) -> bool {
    try {
      // An answer longer than what is missing is refused before a byte of it is written.
      const auto checkLength = [&](std::int64_t from) {
        // With want 1000 and from 400, a Content-Length of 601 is refused and 600 passes. An
        // answer without a readable length passes too; the body sink then enforces the limit by
        // counting.
        for (const auto& [name, value] : headers) {
          const std::optional<std::int64_t> length =
              base::EqualFold(name, "Content-Length") ? base::ParseInt(value) : std::nullopt;
          if (length && *length > want - from) throw tooLong();
        }
      };
      switch (status) {
        case 200:
          // A 200 carries the whole file even when a range was asked for, so the full size is
          // allowed and the file is restarted. Appending here would put a second beginning after
          // the old bytes.
          checkLength(0);
          if (have > 0) log(base::Sprintf("%s: the server does not resume; starting over", file));
          return open(false);
        case 206: {
          // Without bytes on disk no Range header was sent, so a 206 answers a question nobody
          // asked.
          if (have == 0) throw base::Error("the server sent a partial answer to a whole request");
          std::string range;
          for (const auto& [name, value] : headers) {
            if (base::EqualFold(name, "Content-Range")) {
              range = value;
              break;
            }
          }
          // The answer has to start exactly at the file's end: with 400 bytes on disk it must
          // begin "bytes 400-", or appending would leave a gap or repeat bytes.
          if (!base::HasPrefix(range, base::Sprintf("bytes %d-", have))) {
            throw base::Errorf("the server resumed at the wrong place (%s)", range);
          }
          checkLength(have);
          log(base::Sprintf("%s: resuming at %d bytes", file, have));
          return open(true);
        }
        case 403:
        case 404:
        case 410:
          throw base::Error("this link is not valid any more: it expired or was removed");
        case 416:
          // The server cannot serve the range asked for, and the same length would produce the
          // same request again. Removing the file makes the next attempt ask for the whole part.
          removeAt(dir, partial);
          throw base::Error("the partial file did not match the server's; removed, try again");
        default:
          throw base::Errorf("the server answered %s", statusLine(status));
      }
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  // The sink runs inside the HTTP library, which no exception may cross: a failure of the
  // progress callback stops the transfer and is thrown once it has ended.
  request.bodySink = [&](long, std::string_view chunk) -> bool {
    try {
      // Written, buffered and new bytes are added up before any of the chunk is taken, so the file
      // cannot grow past the listed size even when no length was announced.
      if (onDisk + static_cast<std::int64_t>(buffer.size() + chunk.size()) > want) throw tooLong();
      while (!chunk.empty()) {
        // Fills the buffer to its brim and never beyond. With a 1,048,576 byte buffer holding
        // 1,000,000, a chunk of 100,000 gives 48,576 bytes, a flush, and 51,424 bytes for the next
        // round. bufferBytes must be above zero for this loop to advance.
        const std::size_t take = std::min(chunk.size(), settings.bufferBytes - buffer.size());
        buffer.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (buffer.size() == settings.bufferBytes && !flush()) return false;
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  try {
    client.Do(request);
  } catch (...) {
    // What arrived before the transfer broke stays on disk for the next attempt.
    if (out && !buffer.empty()) flush();
    throw;
  }
  // Checked before out, since a refused answer leaves both a stored failure and no open file, and
  // the stored failure tells the cause.
  if (failure) std::rethrow_exception(failure);
  if (!out) throw base::Error("the server sent no answer to read");
  if (!buffer.empty() && !flush()) std::rethrow_exception(failure);
  // Data is forced to disk before fetchPart can rename the file, so that the final name does not
  // come to stand for content still held only in memory.
  if (::fsync(out->n) != 0) throw base::FileError("sync", partial, errno);
}

// One part in its attempts: resumes, checks and renames into place.
void fetchPart(const base::Context& ctx, const api::HTTPClient& client, int dir,
               const DownloadProgress& progress, const DownloadLog& log, const ListingPart& part,
               const DownloadSettings& settings, const std::string& dirPath) {
  const std::string partial = part.File + std::string(kPartSuffix);
  const std::string partialPath = (std::filesystem::path(dirPath) / partial).string();
  // Left only by return or throw: on the last attempt every path below does one of the two. A
  // setting of zero or less still gives one attempt.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= settings.attempts;
    // Measured anew in each attempt, so a retry continues behind whatever the failed one managed
    // to write. A missing file gives -1, taken as 0.
    std::int64_t have = std::max<std::int64_t>(lengthAt(dir, partial), 0);
    // A file longer than the listed size cannot be a beginning of the part, so it is dropped
    // rather than resumed.
    if (have > part.Bytes) {
      removeAt(dir, partial);
      have = 0;
    }
    // A partial file that already has the full length skips the request and goes straight to the
    // check, as after a run that ended between the transfer and the rename.
    if (have < part.Bytes) {
      try {
        fetchRange(ctx, client, dir, partial, have, progress, log, part.File, part.Bytes, part.URL,
                   settings);
      } catch (const std::exception& e) {
        // A cancelled context ends the attempts at once; otherwise a refused status is retried
        // just like a broken connection.
        if (last || ctx.Done()) throw;
        log(base::Sprintf("%s: %v -- retrying", part.File, e.what()));
        const auto wait = settings.retryWait * attempt;
        if (settings.sleep) {
          settings.sleep(ctx, wait);
        } else {
          base::SleepFor(ctx, wait);
        }
        continue;
      }
    }
    // Links are never followed: the partial file is a file of the folder's own.
    const int n = ::openat(dir, partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (n < 0) throw base::FileError("open", partialPath, errno);
    const fd opened(n);
    // The file is read back from its start, because a resumed transfer has seen only the tail and
    // the digest covers bytes of earlier attempts too.
    const auto [sum, length] = sumFile(opened.n, partialPath);
    if (length == part.Bytes) {
      if (base::EqualFold(sum, part.SHA256)) {
        // Both names lie in the same folder, so the rename replaces a damaged older copy in one
        // step and no half-written part ever appears under the final name.
        if (::renameat(dir, partial.c_str(), dir, part.File.c_str()) != 0) {
          throw base::FileError("rename", partialPath, errno);
        }
        return;
      }
      // With the length right and the digest wrong, nothing tells which bytes are bad. Keeping the
      // file would make the next attempt skip the request and fail on the same bytes again.
      removeAt(dir, partial);
      if (last) throw base::Error("checksum mismatch after download; the file was removed");
      log(base::Sprintf("%s: checksum mismatch -- fetching again", part.File));
      continue;
    }
    // With attempts left, a short file is kept and the loop resumes it at once, without waiting:
    // 900 of 1000 bytes leads to a request for 900-999.
    if (last) throw base::Errorf("got %d bytes, expected %d", length, part.Bytes);
  }
}

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// The last path step of a link holds no dot (a token, not a file name).
bool lastStepIsToken(std::string_view link) {
  // Works on the plain text: "d/abc123" is a token, "d/listing.json" is not, and a dot in a query
  // after the last slash counts as well. Text without a slash is examined whole.
  const std::size_t slash = link.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? link : link.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

}  // namespace

// ---- JSON ----

base::OrderedJson Listing::ToJson() const {
  base::OrderedJson parts = base::OrderedJson::array();
  for (const ListingPart& p : Parts) {
    parts.push_back(
        {{"n", p.N}, {"file", p.File}, {"bytes", p.Bytes}, {"sha256", p.SHA256}, {"url", p.URL}});
  }
  base::OrderedJson j = {{"volume", Volume}, {"export_id", ExportID}, {"scheme", Scheme}};
  // The two optional members are left out when empty. They are added between the others because
  // the output keeps insertion order.
  if (!PresentationType.empty()) j["presentation_type"] = PresentationType;
  j["size_bytes"] = SizeBytes;
  j["bytes"] = Bytes;
  if (!ExpiresAt.empty()) j["expires_at"] = ExpiresAt;
  j["parts"] = std::move(parts);
  return j;
}

base::OrderedJson DownloadReport::ToJson() const {
  return {{"listing", listing.ToJson()}, {"dir", Dir},       {"files", Files},
          {"fetched", Fetched},          {"kept", Kept},     {"bytes", Bytes}};
}

std::optional<Listing> decodeListing(std::string_view body) {
  base::Json doc;
  try {
    doc = base::ParseJSON(body);
  } catch (const std::exception&) {
    // Not an error here: the link may answer with an HTML page, and an empty result is what makes
    // Fetch look for listing.json.
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  Listing l;
  // Only types are judged, so an empty object decodes to an empty listing; Fetch is the one to
  // refuse it for naming no parts.
  if (!readText(doc, "volume", l.Volume) || !readText(doc, "export_id", l.ExportID) ||
      !readText(doc, "scheme", l.Scheme) ||
      !readText(doc, "presentation_type", l.PresentationType) ||
      !readInt(doc, "size_bytes", l.SizeBytes) || !readInt(doc, "bytes", l.Bytes) ||
      !readText(doc, "expires_at", l.ExpiresAt)) {
    return std::nullopt;
  }
  const auto parts = doc.find("parts");
  if (parts != doc.end() && !parts->is_null()) {
    if (!parts->is_array()) return std::nullopt;
    for (const base::Json& row : *parts) {
      if (row.is_null()) {
        // A null row becomes an empty part instead of vanishing. Its digest is not 64 characters
        // long, so Fetch then refuses the listing as malformed.
        l.Parts.emplace_back();
        continue;
      }
      if (!row.is_object()) return std::nullopt;
      ListingPart p;
      if (!readInt(row, "n", p.N) || !readText(row, "file", p.File) ||
          !readInt(row, "bytes", p.Bytes) || !readText(row, "sha256", p.SHA256) ||
          !readText(row, "url", p.URL)) {
        return std::nullopt;
      }
      l.Parts.push_back(std::move(p));
    }
  }
  return l;
}

// ---- addresses ----

namespace {

// RFC 3986's remove_dot_segments over an escaped path.
std::string removeDots(std::string_view path) {
  std::vector<std::string> out;
  // The leading slash of a path yields an empty first step that stands for the root: "/a/b/../c"
  // splits into "", a, b, .., c and ends as "/a/c".
  const std::vector<std::string> steps = base::Split(path, "/");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& s = steps[i];
    const bool lastStep = i + 1 == steps.size();
    if (s == ".") {
      // A closing dot step names a folder, so an empty step is added to keep the slash: "/a/."
      // becomes "/a/".
      if (lastStep) out.emplace_back();
      continue;
    }
    if (s == "..") {
      // The first step is never popped, so climbing above the root stays there: "/../x" becomes
      // "/x".
      if (out.size() > 1) out.pop_back();
      if (lastStep) out.emplace_back();
      continue;
    }
    out.push_back(s);
  }
  std::string joined = base::Join(out, "/");
  if (!joined.empty() && joined.front() != '/') joined.insert(joined.begin(), '/');
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::string resolveReference(std::string_view baseText, std::string_view refText) {
  const base::URL ref = base::ParseURL(refText);
  // A reference with its own scheme replaces the base entirely, plain http included; Fetch checks
  // the scheme afterwards.
  if (!ref.Scheme.empty()) return ref.String();
  const base::URL base = base::ParseURL(baseText);
  if (base::HasPrefix(refText, "//")) return base.Scheme + ":" + ref.String();
  base::URL out = base;
  // User details in the base address are not carried over into the resolved one.
  out.User.reset();
  out.Fragment = ref.Fragment;
  out.RawFragment = ref.RawFragment;
  const std::string refPath = ref.EscapedPath();
  if (refPath.empty()) {
    // An empty path stays on the base's page and keeps its query, unless the reference brings its
    // own, for which a bare "?" is enough.
    out.RawQuery = ref.RawQuery.empty() && !ref.ForceQuery ? base.RawQuery : ref.RawQuery;
    return out.String();
  }
  std::string merged;
  if (refPath.front() == '/') {
    merged = refPath;
  } else {
    const std::string basePath = base.EscapedPath();
    const std::size_t slash = basePath.rfind('/');
    // Everything after the base's last slash is replaced: "p1.zip" against "/d/abc" gives
    // "/d/p1.zip", but against "/d/abc/" gives "/d/abc/p1.zip". This is why the closing slash
    // matters in Fetch.
    merged = (slash == std::string::npos ? "/" : basePath.substr(0, slash + 1)) + refPath;
  }
  const std::string cleaned = removeDots(merged);
  // Dots were removed while the path was still escaped, so an escaped slash, %2F, did not count as
  // a separator. Both forms are set from the same text to keep them in agreement.
  out.Path = base::PathUnescape(cleaned);
  out.RawPath = cleaned;
  out.RawQuery = ref.RawQuery;
  out.ForceQuery = ref.ForceQuery;
  return out.String();
}

// ---- the listing ----

listingAnswer fetchListing(const base::Context& ctx, const api::HTTPClient& client,
                           const std::string& address, const DownloadSettings& settings) {
  api::HTTPRequest request;
  request.method = "GET";
  request.url = address;
  request.headers = {{"Accept", "application/json"}};
  request.context = ctx;
  request.maxAnswer = settings.listingMax;
  request.idleTimeout = settings.idleLimit;
  const api::HTTPAnswer answer = client.Do(request);
  listingAnswer out;
  // Relative part addresses are resolved against this, so after a redirect it must name the place
  // that really answered.
  out.finalURL = answer.finalURL.empty() ? address : answer.finalURL;
  if (answer.status == 200) {
    // A body cut at listingMax is treated like one that does not decode, and the caller gets an
    // empty listing rather than an exception.
    if (!answer.cut) out.listing = decodeListing(answer.body);
    return out;
  }
  // These two codes throw the sentinel because Fetch tells them apart from other failures and may
  // try again with a slash.
  if (answer.status == 404 || answer.status == 410) throw base::Error(errLinkNotValid);
  throw base::Errorf("the link answered %s", statusLine(answer.status));
}

Listing Fetch(const base::Context& ctx, const api::HTTPClient& client, std::string_view linkText,
              const DownloadSettings& settings) {
  const std::string link(linkText);
  listingAnswer got;
  try {
    got = fetchListing(ctx, client, link, settings);
  } catch (const base::Error& e) {
    // One more try, for a token link given without its closing slash: "d/abc123" is asked again as
    // "d/abc123/". Other errors, and links that end in a slash or a file name, fail right away.
    if (!base::Is(e, errLinkNotValid) || endsWithSlash(link) || !lastStepIsToken(link)) throw;
    got = fetchListing(ctx, client, link + "/", settings);
  }
  std::string from = got.finalURL;
  if (!got.listing) {
    // The page's address is made a folder, and it stays the base for the part addresses even if
    // the request for listing.json is itself redirected.
    from = got.finalURL + (endsWithSlash(got.finalURL) ? "" : "/");
    got = fetchListing(ctx, client, from + "listing.json", settings);
    if (!got.listing) {
      throw base::Error(
          "the link did not answer with an export listing; open it in a browser to see what it "
          "says");
    }
  }
  Listing l = std::move(*got.listing);
  if (l.Parts.empty() || l.ExportID.empty()) throw base::Error("the link's listing names no parts");
  for (ListingPart& p : l.Parts) {
    const auto malformed = [&] {
      return base::Errorf("the link's listing is malformed (part %q)", p.File);
    };
    // Names are checked before anything touches the disk, since Download uses them as file names
    // in the folder. One malformed entry refuses the whole listing, so no part is fetched from it.
    if (!IsZipPartName(p.File) || p.SHA256.size() != 64) throw malformed();
    try {
      // A part without an address is expected beside the listing under its own file name.
      p.URL = resolveReference(from, p.URL.empty() ? p.File : p.URL);
    } catch (const std::exception&) {
      throw malformed();
    }
    // Parts come over https alone, whatever the listing says.
    if (!base::HasPrefix(p.URL, "https://")) throw malformed();
  }
  return l;
}

// ---- parts ----

std::pair<std::string, std::int64_t> sumPath(const std::string& path) {
  const int n = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (n < 0) throw base::FileError("open", path, errno);
  const fd file(n);
  return sumFile(file.n, path);
}

std::pair<std::string, std::int64_t> sumFile(int file, const std::string& path) {
  SHA256Stream sha;
  std::string buf(std::size_t{1} << 20, '\0');
  std::int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw base::FileError("read", path, errno);
    if (got == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    // Counts the bytes that went into the digest, so callers compare the listed size with what was
    // hashed and not with an earlier look at the file's length.
    total += got;
  }
  return {sha.Hex(), total};
}

DownloadReport Download(const base::Context& ctx, const api::HTTPClient& client,
                        std::string_view link, const std::string& dir,
                        const DownloadProgress& progress, const DownloadLog& logFn,
                        const DownloadSettings& settings, DownloadReport* soFar) {
  // An empty function would throw when called, so a silent one takes its place and the inner steps
  // can log without testing. progress is passed on as given and tested in fetchRange.
  const DownloadLog log = logFn ? logFn : [](const std::string&) {};
  DownloadReport local;
  DownloadReport& report = soFar ? *soFar : local;
  // Clears a report the caller may have used before. Working directly in soFar is what leaves the
  // finished parts visible there when a later part throws.
  report = DownloadReport{};
  report.listing = Fetch(ctx, client, link, settings);
  // Comes after Fetch, so a link that is dead or malformed does not leave an empty folder behind.
  base::MkdirAll(dir, 0755);
  report.Dir = dir;
  // Partial files are opened, removed and renamed relative to this descriptor, so those steps stay
  // in the same folder even if its path changes meanwhile.
  const int n = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (n < 0) throw base::FileError("open", dir, errno);
  const fd folder(n);
  for (const ListingPart& part : report.listing.Parts) {
    const std::string path = (std::filesystem::path(dir) / part.File).string();
    try {
      bool intact = false;
      // The cheap length test comes first, so only a file that could match is hashed. A missing
      // file gives -1 and is fetched.
      if (lengthAt(folder.n, part.File) == part.Bytes) {
        const auto [sum, length] = sumPath(path);
        intact = length == part.Bytes && base::EqualFold(sum, part.SHA256);
      }
      if (intact) {
        log(base::Sprintf("%s: already here, checksum matches", part.File));
        ++report.Kept;
      } else {
        fetchPart(ctx, client, folder.n, progress, log, part, settings, dir);
        ++report.Fetched;
      }
    } catch (const std::exception& e) {
      throw base::Errorf("%s: %w", part.File, e);
    }
    // Reached only once the part is in place, so Files and Bytes never include the part that
    // failed.
    report.Files.push_back(path);
    report.Bytes += part.Bytes;
  }
  return report;
}

}  // namespace velx::exports
