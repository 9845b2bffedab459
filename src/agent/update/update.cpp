/*
 * Finds the published package for this platform in a JSON feed, compares its version with the
 * running build's, and downloads it on request. updateCheck takes the address from downloadBase,
 * fetches the feed with httpGet and decodes it with readFeed; updateDownload runs updateCheck
 * afresh and works from the url, checksum and version in its answer. Both fetches go through
 * httpGetTo, which hands body chunks to a sink: a string for the feed, a HashingFile for the
 * package. The package is written inside a PrivateFolder and gets its final name only after its
 * digest equals the feed's.
 */
#include "agent/update/update.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/host.h"
#include "api/client.h"
#include "api/http.h"
#include "base/build_info.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "platform/folders.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFeedPath = "/desktop/windows/latest/latest.json";
constexpr std::string_view kNotEnrolled =
    "this computer is not enrolled with a control plane yet (auth.enroll first)";
constexpr std::string_view kNoBuild = "no Windows build is published yet";
constexpr std::string_view kNoPackage = "the manifest names no package with a checksum";

// The result is a view of the caller's text, which must outlive it; "a/b//" gives "a/b".
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

[[noreturn]] void unreadable() { throw base::Error("the Windows manifest is not readable"); }

// The package's file name is made from the feed's version, so a version that could name
// another folder ("../x", "1/2") or hold odd characters is refused.
const RE2& packageVersion() {
  // Used with FullMatch, so the whole text must fit: one letter or digit, then at most 63 more
  // characters. "1.2.0-rc1" passes.
  static const RE2 rx("[0-9A-Za-z][0-9A-Za-z.+~_-]{0,63}");
  return rx;
}

// A text member of a feed object: absent or null is "", a string is itself, anything else does
// not decode.
std::string textMember(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) unreadable();
  return it->get<std::string>();
}

struct FeedEntry {
  std::string url, sha256;
};

struct Feed {
  std::string version, notesURL;
  std::optional<FeedEntry> entry;  // this platform's
};

Feed readFeed(std::string_view body) {
  base::Json doc;
  try {
    doc = base::ParseJSON(body);
  } catch (const std::exception&) {
    unreadable();
  }
  // A feed of plain null counts as an empty object and is then refused for its empty version.
  if (doc.is_null()) doc = base::Json::object();
  if (!doc.is_object()) unreadable();
  Feed f;
  f.version = textMember(doc, "version");
  f.notesURL = textMember(doc, "notes_url");
  if (f.version.empty() || !RE2::FullMatch(f.version, packageVersion())) unreadable();
  auto files = doc.find("files");
  // Without files the entry stays unset, which updateCheck reports as no installer for this
  // platform.
  if (files == doc.end() || files->is_null()) return f;
  if (!files->is_object()) unreadable();
  // Entries of other platforms are decoded too, so a number as the url of one of them makes the
  // whole feed unreadable. A null entry counts as absent.
  for (const auto& [name, item] : files->items()) {
    if (item.is_null()) continue;
    if (!item.is_object()) unreadable();
    FeedEntry e{textMember(item, "url"), textMember(item, "sha256")};
    if (name == platform::PlatformText()) f.entry = std::move(e);
  }
  return f;
}

// Only https addresses are fetched; http only on this computer.
void checkAddress(const std::string& url) {
  base::URL u;
  try {
    u = base::ParseURL(url);
  } catch (const std::exception&) {
    throw base::Errorf("cannot fetch %s: %w", url, std::current_exception());
  }
  if (u.Scheme == "https" && !u.Host.empty()) return;
  if (u.Scheme == "http" && !u.Host.empty() && api::LoopbackURL(url)) return;
  throw base::Errorf("cannot fetch %s: %s", url, "only https addresses are fetched");
}

bool isHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A folder of this process's own, removed with what it holds when the object goes. Its name
// carries the process id, so the next download removes what a killed agent left.
class PrivateFolder {
 public:
  explicit PrivateFolder(const fs::path& parent) {
    base::RemoveLeftovers(parent, ".download-");
    std::string templ = (parent / (".download-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in templ itself and makes the folder with mode 0700, so the path is
    // taken from templ only afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw base::FileError("mkdir", templ, errno);
    m_path = templ;
  }
  ~PrivateFolder() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  // A copy would remove the same folder while the other object still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Writes what it is given to a new file while hashing it with SHA-256.
class HashingFile {
 public:
  explicit HashingFile(fs::path path) : m_path(std::move(path)) {
    // O_EXCL makes the open fail when the name exists, so no earlier file is written over. The
    // mode stays 0600 until finish sets the final one.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) throw base::FileError("open", m_path, errno);
    if (!m_md || EVP_DigestInit_ex(m_md.get(), EVP_sha256(), nullptr) != 1) {
      throw base::Error("cannot start a SHA-256 digest");
    }
  }
  ~HashingFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  HashingFile(const HashingFile&) = delete;
  HashingFile& operator=(const HashingFile&) = delete;

  // False after a failed write; the failure is kept for finish.
  bool write(std::string_view chunk) {
    EVP_DigestUpdate(m_md.get(), chunk.data(), chunk.size());
    m_bytes += chunk.size();
    // One call may take only part of the chunk: if 1000 of 4096 bytes are written, the loop goes
    // on with the other 3096. An interrupted call is repeated unchanged.
    while (!chunk.empty()) {
      const ssize_t n = ::write(m_fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        m_errno = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes the file with the given mode; a failed write or close is thrown. Answers the SHA-256
  // in lower-case hex.
  std::string finish(mode_t mode) {
    // The mode is set before the close because fchmod needs the open descriptor. The first failure
    // is the one kept: close runs even after a failed write, but its error does not replace the
    // earlier one.
    if (m_errno == 0 && ::fchmod(m_fd, mode) != 0) m_errno = errno;
    if (::close(m_fd) != 0 && m_errno == 0) m_errno = errno;
    // Keeps the destructor from closing the same number again, which another file may hold by
    // then.
    m_fd = -1;
    if (m_errno != 0) throw base::FileError("write", m_path, m_errno);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_md.get(), digest, &len);
    return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest), len));
  }

  std::int64_t bytes() const { return static_cast<std::int64_t>(m_bytes); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  int m_fd = -1;
  int m_errno = 0;
  std::size_t m_bytes = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

}  // namespace

VersionText versionParts(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (base::HasPrefix(v, "v")) v.remove_prefix(1);
  VersionText out;
  // "v1.4.0-rc.2" gives the numbers of "1.4.0" and the pre-release text "rc.2". Cutting before the
  // split keeps the dots of the pre-release text out of the numbers.
  if (std::size_t cut = v.find_first_of("-~+"); cut != std::string_view::npos) {
    out.preRelease = std::string(v.substr(cut + 1));
    v = v.substr(0, cut);
  }
  for (const std::string& piece : base::Split(v, ".")) {
    std::int64_t n = 0;
    const char* end = piece.data() + piece.size();
    auto [ptr, ec] = std::from_chars(piece.data(), end, n);
    // The whole piece must be used up: in "1.4x.2" the second piece stops at the x, so the list
    // ends as just 1.
    if (piece.empty() || ec != std::errc() || ptr != end) break;
    out.numbers.push_back(n);
  }
  return out;
}

bool newerVersion(std::string_view candidate, std::string_view current) {
  if (current.empty() || current == "dev" || candidate.empty()) return false;
  const VersionText c = versionParts(candidate), cur = versionParts(current);
  if (c.numbers.empty() || cur.numbers.empty()) return false;
  const std::size_t n = std::max(c.numbers.size(), cur.numbers.size());
  // 1.10 is newer than 1.9 because 10 and 9 compare as numbers. 1.2 against 1.2.0 finds no
  // difference and falls through to the pre-release rule.
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = i < c.numbers.size() ? c.numbers[i] : 0;
    const std::int64_t b = i < cur.numbers.size() ? cur.numbers[i] : 0;
    if (a != b) return a > b;
  }
  // Two pre-releases of equal numbers are not ordered: 1.2.0-rc2 is not newer than 1.2.0-rc1.
  return c.preRelease.empty() && !cur.preRelease.empty();
}

std::string downloadBase(const Host& a) {
  // This option is the whole base: unlike the other sources, it gets no "/dl" appended.
  if (!a.options.DownloadBase.empty()) {
    return std::string(withoutTrailingSlashes(a.options.DownloadBase));
  }
  if (!edition::SelfHosted()) {
    return std::string(withoutTrailingSlashes(edition::HostedDownloadBase())) + "/dl";
  }
  std::string api = a.options.APIBase;
  if (std::shared_ptr<const Session> s = a.current(); s && !s->APIBase.empty()) api = s->APIBase;
  std::string_view base = withoutTrailingSlashes(api);
  // An empty address stays empty instead of becoming "/dl", which is how updateCheck tells that
  // there is nothing to ask.
  return base.empty() ? "" : std::string(base) + "/dl";
}

void httpGetTo(const Host& a, const base::Context& ctx, const std::string& url, std::size_t limit,
               const std::function<bool(std::string_view)>& sink) {
  config::Profile profile;
  // Holding the pointer keeps the session alive while its CA setting is read; it may be null, and
  // then the option is used.
  std::shared_ptr<const Session> s = a.current();
  profile.CACert = s && !s->CACert.empty() ? s->CACert : a.options.CACert;
  profile.Insecure = a.options.Insecure;
  api::HTTPSettings settings;
  settings.tls = api::TLSConfig(profile);
  settings.keepAlive = false;
  settings.timeout = a.settings.updateFetchTimeout;
  settings.httpsRedirectsOnly = true;
  // Covers the first address only; the targets of redirects are held to https by
  // httpsRedirectsOnly above.
  checkAddress(url);

  api::HTTPRequest request;
  request.method = "GET";
  request.url = url;
  if (!a.options.UserAgent.empty()) request.headers.emplace_back("User-Agent", a.options.UserAgent);
  request.maxAnswer = limit;
  request.bodySink = [&sink](long status, std::string_view chunk) {
    // The body of any other status is refused here, so an error page never reaches the caller's
    // string or package file.
    return status == 200 && sink(chunk);
  };
  request.context = ctx;
  api::HTTPAnswer answer;
  try {
    answer = api::HTTPClient(settings).Do(request);
  } catch (const api::TransportFailure&) {
    throw base::Errorf("cannot fetch %s: %w", url, std::current_exception());
  }
  if (answer.status != 200) throw base::Errorf("%s: HTTP %d", url, answer.status);
}

std::string httpGet(const Host& a, const base::Context& ctx, const std::string& url,
                    std::size_t limit) {
  std::string body;
  httpGetTo(a, ctx, url, limit, [&body](std::string_view chunk) {
    body += chunk;
    return true;
  });
  return body;
}

base::OrderedJson updateCheck(const Host& a, const base::Context& ctx) {
  const std::string base = downloadBase(a);
  if (base.empty()) throw base::Error(std::string(kNotEnrolled));
  const std::string current(base::BuildVersion());
  base::OrderedJson answer = {{"current", current},
                              {"os", platform::PlatformOS()},
                              {"arch", platform::PlatformArch()},
                              {"method", "msi"},
                              {"latest", current},
                              {"available", false}};
  std::string body;
  try {
    body = httpGet(a, ctx, base + std::string(kFeedPath), kFeedLimit);
  } catch (const std::exception&) {
    // Any failed fetch, a status other than 200 included, becomes a note with available left
    // false. The context is checked first, so what that check throws is not swallowed. readFeed
    // stands outside the try, so a feed that arrives but does not decode is an error.
    ctx.Check();
    answer["note"] = kNoBuild;
    return answer;
  }
  const Feed f = readFeed(body);
  if (!f.entry)
    throw base::Errorf("no Windows installer for %s in the manifest", platform::PlatformArch());
  answer["latest"] = f.version;
  answer["notes_url"] = f.notesURL;
  answer["url"] = f.entry->url;
  answer["sha256"] = f.entry->sha256;
  answer["available"] = newerVersion(f.version, current);
  return answer;
}

base::OrderedJson updateDownload(const Host& a, const base::Context& ctx) {
  const base::OrderedJson check = updateCheck(a, ctx);
  const std::string url = check.value("url", "");
  const std::string want = base::ToLower(check.value("sha256", ""));
  const std::string version = check.value("latest", "");
  // After a check that ended in a note, url and sha256 are absent and read as "", so the call
  // stops here. A SHA-256 digest is 32 bytes, hence 64 hex digits; isHex accepts lower case only,
  // which is why the checksum was lowered first.
  if (url.empty() || want.size() != 64 || !isHex(want)) throw base::Error(std::string(kNoPackage));

  // Private: the desktop app starts an installer only from a folder that no one else can write.
  const fs::path folder = platform::DesktopDownloadDir();
  base::MkdirAll(folder, 0700);
  if (::chmod(folder.c_str(), 0700) != 0) throw base::FileError("chmod", folder, errno);
  // Declared before file and so destroyed after it: on an exception the package is closed first,
  // then removed with its folder.
  const PrivateFolder work(folder);
  HashingFile file(work.path() / "package");
  httpGetTo(a, ctx, url, kPackageLimit,
            [&file](std::string_view chunk) { return file.write(chunk); });
  // finish throws a kept write failure, so a full disk is reported as that and not as a wrong
  // checksum.
  const std::string got = file.finish(0644);
  if (got != want) {
    throw base::Errorf("the downloaded package does not match the manifest's checksum (%s != %s)",
                       got.substr(0, 12), want.substr(0, 12));
  }
  const fs::path target = folder / base::Sprintf("Vellumix-%s-x64.msi", version);
  // The private folder lies inside the target's folder, so the rename moves no data and replaces
  // an earlier download of the same version in one step.
  if (::rename(file.path().c_str(), target.c_str()) != 0) {
    throw base::FileError("rename", target, errno);
  }
  return {{"path", target.string()}, {"version", version}, {"bytes", file.bytes()}};
}

}  // namespace velx::agent
