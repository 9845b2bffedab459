/*
 * Makes the `export` family: a key pair for sealing, copying a volume's blocks from its S3 store
 * into parts, fetching those parts from a link, and describing, checking and decoding them. The
 * reading commands pass their paths through openBundle; those that decode then use decoderFor,
 * which finds the key and tries it before output is written. Library errors met while reading go
 * through readingExport, and texts taken from an export go through shown, because both may carry
 * control characters. Results follow the printer's format, while progress goes to standard error
 * at a limited rate. A failure leaves as an exception, with exitError where a particular exit code
 * matters.
 */
#include "cmd/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/client.h"
#include "api/http.h"
#include "base/files.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/reader_at.h"
#include "base/strings.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/history_log.h"
#include "cmd/stub.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "edition/edition.h"
#include "exports/bundle.h"
#include "exports/download.h"
#include "exports/extract.h"
#include "exports/prepare.h"
#include "exports/readme.h"
#include "exports/s3.h"
#include "exports/vhd.h"
#include "exports/wrap.h"
#include "keycheck/keyfile.h"
#include "output/output.h"

namespace velx::cmd {

namespace {

namespace fs = std::filesystem;

// The answer's headers of a download link must come within this; the body may take any time.
constexpr std::chrono::seconds kLinkHeaderTimeout{60};
constexpr int kMaxParallel = 32;
// A key file is a line or a few; anything larger is not one.
constexpr std::size_t kKeyFileMax = 1 << 20;

// Overwrites a secret in memory before it is dropped.
void wipe(std::string& secret) {
  // The volatile pointer obliges the compiler to carry out the writes, which it could otherwise
  // drop because the buffer is not read again. The zeros must go in before clear, which only sets
  // the length.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// An unset variable and an empty one both give "", so a caller needs a single test for a missing
// value.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The text through the edition's rewriter, then filled in.
template <class... Args>
std::string edited(std::string_view format, const Args&... args) {
  // The template is rewritten before the values go in, so a volume name or folder that happens to
  // contain a rewritten word comes out as given.
  return base::Sprintf(edition::CommandText(format), args...);
}

// Appends a row whose value has several lines: in a table they stand under each other where the
// values begin (the row is the last, so every key is known); other formats keep the text.
void addLinesRow(std::vector<output::Pair>& rows, const output::Printer& printer, std::string key,
                 const std::string& lines) {
  // The indent is the longest key plus two. With "link expires" (12 characters) as the longest,
  // column is 13 and each further line starts with 14 spaces. The new key's length is read here,
  // before the key is moved into the row.
  std::size_t column = key.size() + 1;
  for (const output::Pair& row : rows) column = std::max(column, row.first.size() + 1);
  rows.emplace_back(std::move(key),
                    printer.Format == output::kTable
                        ? base::ReplaceAll(lines, "\n", "\n" + std::string(column + 1, ' '))
                        : lines);
}

// Names and texts that come from an export or an image, made safe for a terminal.
std::string shown(std::string_view text) { return base::EscapeControls(text); }

// Runs a command that reads or fetches an export or an image. The library's errors can name what
// the media or a link's server hold (a manifest's volume, a folder found on a disc, a path being
// written, an answer's header): their control characters are escaped line by line, so a
// message keeps its lines and its cause.
template <class Run>
void readingExport(Run&& run) {
  try {
    run();
  } catch (const exitError&) {
    // Passed on as it is: rewrapping it as a plain error would lose its exit code.
    throw;
  } catch (const base::Error& e) {
    std::vector<std::string> lines = base::Split(e.what(), "\n");
    for (std::string& line : lines) line = shown(line);
    throw base::Error(base::Join(lines, "\n"), std::current_exception());
  }
}

// ---- keygen ----

std::string defaultKeyPath() {
  // The stamp is in UTC and counts whole seconds, so two calls within one second give the same
  // name; runKeygen then refuses the second. Without a key folder the bare name stands, which lies
  // in the working folder.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string name = base::Sprintf("export-%s.key", stamp);
  const std::string dir = edition::KeyDir();
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

// Writes the private key to a new file and prints the public key. The file is complete and flushed
// before the public key appears, so a public key that was printed has its private half on disk.
// The key text in memory is wiped whether the writing succeeds or fails.
void runKeygen(app& a, const std::string& outFlag) {
  const std::string path = outFlag.empty() ? defaultKeyPath() : outFlag;
  const auto exists = [&] {
    return base::Error(
        base::Sprintf("%s exists; choose another --out rather than overwrite a key", path));
  };
  // The link itself is examined and not what it points to, so a dangling symbolic link at the path
  // counts as taken.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) throw exists();
  exports::GeneratedKey key = exports::GenerateKeypair();
  // A bare file name has an empty parent and needs no folder. A folder made here is open to its
  // owner only.
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) base::MkdirAll(parent, 0700);
  // Made in one step, so a second keygen racing this one gets the exists message.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is saved first, because the wiping and the building of the message may change it.
    const int err = errno;
    wipe(key.KeyFile);
    if (err == EEXIST) throw exists();
    throw base::FileError("open", path, err);
  }
  // The mode given to open is reduced by the umask; this sets exactly read and write for the
  // owner.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the text, so the loop goes on from the bytes already done. An
  // interrupted call is repeated; a result of zero counts as a failure, which also rules out an
  // endless loop.
  for (std::size_t done = 0; ok && done < key.KeyFile.size();) {
    const ssize_t n = ::write(fd, key.KeyFile.data() + done, key.KeyFile.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int err = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  wipe(key.KeyFile);
  // The partial file is removed, so no broken key stays behind and the same path can be tried
  // again without meeting the exists message.
  if (!ok) {
    ::unlink(path.c_str());
    throw base::FileError("write", path, err);
  }
  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(base::Json{{"private_key_file", path}, {"public_key", key.PublicText}});
    return;
  }
  // Standard output carries the public key and a newline alone, so it can be piped or captured.
  // The reminder goes to standard error and is left out with --quiet.
  output::WriteChecked(*a.out, key.PublicText + "\n");
  if (!a.g.quiet) {
    output::WriteChecked(
        *a.errOut,
        base::Sprintf("private key written to %s -- keep it; an export sealed to this public key "
                      "opens only with it\n",
                      path));
  }
}

// ---- prepare ----

struct prepareFlags {
  std::string endpoint, region, bucket, prefix, saltPrefix, out, partSize, recipient, label;
  bool plain = false, archive = false, insecureStore = false;
  int parallel = exports::kDefaultParallel;
};

std::int64_t partSizeOf(const std::string& text) {
  // 0 stands for no limit, that is a single part.
  if (text.empty()) return 0;
  std::int64_t size = 0;
  try {
    size = parseAnySize(text);
  } catch (const exitError& e) {
    // The size parser does not know which flag it served, so the flag's name is put in front here.
    throw exitError(2, "--part-size: " + e.msg);
  }
  if (size < exports::kMinPartSize) {
    throw exitError(2, base::Sprintf("--part-size must be at least %dMB",
                                     exports::kMinPartSize >> 20));
  }
  return size;
}

// Checks all flags and credentials before asking for confirmation, and confirms before reading the
// store, so nobody answers a question for a command that would then fail on a typing error. Bad
// flag values leave with code 2. The export itself is one call to exports::Prepare with the
// options gathered here.
void runPrepare(app& a, cli::Command& c, const std::string& volume, const prepareFlags& f) {
  checkName("volume", volume);
  if (f.endpoint.empty() || f.bucket.empty() || f.out.empty()) {
    throw exitError(2, "--endpoint, --bucket and --out are required");
  }
  try {
    checkURL("endpoint", f.endpoint);
  } catch (const exitError& e) {
    // An endpoint refused for the user information it holds would show its password: the
    // message names it as the history log shows it.
    const std::string masked = maskArgs({f.endpoint}).front();
    // When masking changes nothing the endpoint holds no secret, and the original error goes on as
    // it was.
    if (masked == f.endpoint) throw;
    std::string message = e.msg;
    const std::string quoted = base::Quote(f.endpoint);
    // The search looks for the endpoint in the quoted form, since quoting may escape characters
    // and the raw text would then not match. It repeats because a message can name the endpoint
    // more than once.
    for (std::size_t at; (at = message.find(quoted)) != std::string::npos;) {
      message.replace(at, quoted.size(), base::Quote(masked));
    }
    throw exitError(e.code, message);
  }
  checkName("bucket", f.bucket);
  const std::int64_t partSize = partSizeOf(f.partSize);
  // The key is parsed only to refuse a bad one early, with the flag named; the options below still
  // receive the text.
  if (!f.recipient.empty()) {
    if (f.plain) throw exitError(2, "--recipient and --plain exclude each other");
    try {
      exports::ParsePublic(f.recipient);
    } catch (const std::exception& e) {
      throw exitError(2, std::string("--recipient: ") + e.what());
    }
  }
  if (f.parallel < 1 || f.parallel > kMaxParallel) {
    throw exitError(2, "--parallel must be between 1 and 32");
  }
  // Credentials come from the environment because command line arguments can show up in process
  // lists and shell history.
  std::string access = env("VELX_EXPORT_S3_ACCESS_KEY");
  std::string secret = env("VELX_EXPORT_S3_SECRET_KEY");
  if (access.empty() || secret.empty()) {
    throw base::Error(
        "set VELX_EXPORT_S3_ACCESS_KEY and VELX_EXPORT_S3_SECRET_KEY in the environment (never "
        "on the command line)");
  }
  api::HTTPSettings http = exports::S3HTTPSettings();
  // Besides skipping certificate checks, this connects to the store directly, without a proxy.
  if (f.insecureStore) {
    http.tls.insecure = true;
    http.noProxy = true;
  }
  std::shared_ptr<const exports::S3> store;
  try {
    store = exports::NewS3(f.endpoint, f.region, access, secret,
                           std::make_shared<const api::HTTPClient>(http));
  } catch (const std::exception& e) {
    // The secret is wiped on this path too, before the failure is turned into a usage error.
    wipe(secret);
    throw exitError(2, e.what());
  }
  wipe(secret);
  if (f.plain) {
    a.confirm(base::Sprintf("Export volume %s readable to anyone holding the media?", volume));
  }

  const output::Printer& printer = printerOf(a);
  exports::PrepareOptions o;
  o.S3 = store;
  o.Bucket = f.bucket;
  o.Volume = volume;
  // An empty prefix is a real choice, the bucket root, so the test is whether the flag was given
  // and not whether it holds text. Without the flag the option stays unset, which stands for
  // <volume>/.
  if (c.Changed("prefix")) o.Prefix = f.prefix;
  o.SaltPrefix = f.saltPrefix;
  o.Out = f.out;
  o.PartSize = partSize;
  o.Recipient = f.recipient;
  o.Plain = f.plain;
  o.Archive = f.archive;
  o.Label = f.label;
  o.Tool = edition::CommandText("velx") + " " + a.build.Version;
  o.Parallel = f.parallel;
  // The line is passed as a value to "%s", so a percent sign in it is not read as a format.
  o.Log = [&printer](const std::string& line) { printer.Notice("%s", line); };
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  o.Progress = [&](std::int64_t done, std::int64_t blocks, std::int64_t) {
    // The last block is let through whatever the interval, so the count shown ends at its total,
    // for example "500 / 500 blocks".
    if (!throttle.Due(done == blocks)) return;
    output::WriteChecked(*a.errOut, base::Sprintf("  %d / %d blocks\n", done, blocks));
  };
  const exports::PrepareResult r = exports::Prepare(base::Context(), o);

  const exports::Manifest& m = r.manifest;
  if (printer.Format == output::kJSON) {
    // Here "parts" is the list of paths. The table gives their number under the same name and then
    // one row per path, counted from 1.
    printer.PrintJSON(base::Json{{"blocks", m.Blocks.Exported},
                                 {"bytes", m.Blocks.Bytes},
                                 {"export_id", m.ExportID},
                                 {"parts", r.Dirs},
                                 {"scheme", m.Encryption.Scheme},
                                 {"volume", m.Volume.Name}});
    return;
  }
  std::vector<output::Pair> rows = {{"export id", m.ExportID},
                                    {"volume", m.Volume.Name},
                                    {"scheme", m.Encryption.Scheme},
                                    {"blocks", std::to_string(m.Blocks.Exported)},
                                    {"bytes", std::to_string(m.Blocks.Bytes)},
                                    {"parts", std::to_string(r.Dirs.size())}};
  for (std::size_t i = 0; i < r.Dirs.size(); ++i) {
    rows.emplace_back(base::Sprintf("part %d", i + 1), r.Dirs[i]);
  }
  printer.PrintKV(rows);
  if (f.archive) {
    printer.Notice(
        "each part is one zip file; `velx export verify <file>` checks it, the customer's velx "
        "reads it without unpacking");
  } else {
    printer.Notice(
        "write each part directory to its own medium, then `velx export verify <medium>` before "
        "it ships");
  }
}

// ---- download ----

void runDownload(app& a, const std::string& link, std::string to) {
  checkURL("link", link);
  if (!base::HasPrefix(base::TrimSpace(link), "https://")) {
    throw exitError(2, "the link must be https://");
  }
  // The default is filled in here and not in the flag, which stays empty when it is not given.
  if (to.empty()) to = "velx-copy";
  api::HTTPSettings http;
  // One connection can serve the listing and the parts after it.
  http.keepAlive = true;
  http.headerTimeout = kLinkHeaderTimeout;
  http.httpsOnly = true;
  // A link works without an account, so a failure to resolve the settings is no failure of the
  // download. The assignment does not take place then, and the TLS settings keep their defaults.
  try {
    http.tls = api::TLSConfig(a.resolve());
  } catch (const std::exception&) {
    // No profile to take trust from: the system's roots.
  }
  const api::HTTPClient client(http);
  const output::Printer& printer = printerOf(a);
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  const exports::DownloadReport r = exports::Download(
      base::Context(), client, link, to,
      [&](const std::string& file, std::int64_t have, std::int64_t want) {
        // Completion is judged per file, so each file that reports its full size gets a closing
        // line even when several small ones finish within one interval.
        if (!throttle.Due(have == want)) return;
        output::WriteChecked(*a.errOut, base::Sprintf("  %s: %d / %d bytes\n", file, have, want));
      },
      [&printer](const std::string& line) { printer.Notice("%s", shown(line)); });
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    return;
  }
  // The listing's texts come from the link's server.
  const exports::Listing& l = r.listing;
  // The folder is a local path and is printed as it is. The other texts pass through shown one by
  // one, before the rows are laid out.
  std::vector<output::Pair> rows = {
      {"volume", shown(l.Volume)},
      {"export id", shown(l.ExportID)},
      {"folder", r.Dir},
      {"parts", base::Sprintf("%d (%d fetched, %d already here), %d bytes", l.Parts.size(),
                              r.Fetched, r.Kept, r.Bytes)}};
  if (!l.PresentationType.empty()) rows.emplace_back("served as", shown(l.PresentationType));
  if (!l.ExpiresAt.empty()) rows.emplace_back("link expires", shown(l.ExpiresAt));
  addLinesRow(rows, printer, "next", downloadNext(l, r.Dir));
  printer.PrintKV(rows);
}

// ---- show, verify, open, extract ----

// The flags of the commands that decode blocks.
struct keyFlags {
  std::string key, saltPrefix;
};

// Checks the paths given and opens them as one bundle.
exports::Bundle openBundle(const cli::Args& paths) {
  // All paths are checked before the bundle is opened, so a mistake in the last one is found
  // before any part is read. A path that cannot be looked up gives code 4; one that is neither a
  // folder nor an export zip gives code 2. Symbolic links are followed, so a link to a part is
  // accepted.
  std::vector<fs::path> parts;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw exitError(4, base::FileError("stat", path, errno).what());
    }
    if (!S_ISDIR(st.st_mode) && !exports::IsZipPart(path)) {
      throw exitError(2, base::Sprintf("%s is not a directory or an export zip file", path));
    }
    parts.emplace_back(path);
  }
  return exports::OpenBundle(parts);
}

// A key file read for an export: its bytes (wiped when it goes) and the path they came from.
struct exportKey {
  // Copying is switched off so that the destructor wipes the one set of bytes this type holds. It
  // is handed around by unique_ptr for the same reason.
  std::string bytes;
  std::string path;

  exportKey() = default;
  exportKey(const exportKey&) = delete;
  exportKey& operator=(const exportKey&) = delete;
  ~exportKey() { wipe(bytes); }
};

// The key the bundle needs: none for a plain export (--key is not read), else the file --key
// names, or the volume's key file in the key folder.
std::unique_ptr<exportKey> keyFor(const exports::Bundle& bundle, const std::string& keyFlag) {
  // The scheme is looked at before the flag, so a --key given for a plain export is ignored rather
  // than refused, and a key named for an unknown scheme is still read and handed to the decoder.
  const exports::EncryptionInfo& enc = bundle.Manifest.Encryption;
  if (enc.Scheme == "none") return nullptr;
  std::string path = keyFlag;
  if (path.empty()) {
    // An unknown scheme asks for no key: the decoder says what the export needs.
    if (enc.Scheme != "volume-key" && enc.Scheme != "recipient") return nullptr;
    // There is no default to look for here: keygen names its files by the time they were made, and
    // nothing in the manifest points to that name.
    if (enc.Scheme == "recipient") {
      // A manifest without its public key still needs the export key: say so, not "for ".
      throw exitError(2, edition::CommandText(
                             "--key is required: the export key from `velx export keygen` for ") +
                             (enc.Recipient.empty() ? std::string("this export (its manifest does "
                                                                  "not name the public key)")
                                                    : shown(enc.Recipient)));
    }
    // For the volume "backups" this looks for velx-backups.key in the key folder.
    const std::string name = "velx-" + bundle.Manifest.Volume.Name + ".key";
    // The volume's name comes from the export: one that is no plain file name has no key file.
    const fs::path found = keycheck::keyFilePath(name);
    if (found.empty() || !keycheck::keyFilePresent(found)) {
      const std::string where =
          found.empty() ? (fs::path(edition::KeyDir()) / name).string() : found.string();
      // The place is named even if no usable path came back: it is then put together from the key
      // folder and the name, for the message alone.
      throw exitError(
          2, base::Sprintf("--key is required: the volume's key file (not found at %s)", shown(where)));
    }
    path = found.string();
  }
  auto key = std::make_unique<exportKey>();
  try {
    // The limit is 1 MiB, so a --key that names a disk image by mistake is refused and not loaded
    // into memory.
    key->bytes = base::ReadFileLimit(path, kKeyFileMax);
  } catch (const std::exception& e) {
    throw exitError(4, e.what());
  }
  key->path = path;
  return key;
}

// The decoder of the bundle with its key: --salt-prefix, when given, stands for the export's
// own; the key's acceptance is a notice.
exports::Decoder decoderFor(app& a, exports::Bundle& bundle, const keyFlags& f) {
  const std::unique_ptr<exportKey> key = keyFor(bundle, f.key);
  // The replacement has to be in the manifest before the decoder is made from the bundle; set
  // later, it would come too late for that decoder.
  if (!f.saltPrefix.empty()) bundle.Manifest.Volume.EncryptSaltPrefix = f.saltPrefix;
  exports::Decoder decoder = bundle.NewDecoder(
      key ? std::optional<std::string_view>(key->bytes) : std::nullopt);
  if (!key) return decoder;
  // A volume key without a key check is known to be right only once a block's signature
  // matches: the first block is tried before the key is called accepted. A wrong key is refused
  // here, before anything is written; any other failure of that block is left to the command.
  bool proven = decoder.scheme() != "volume-key" || !decoder.Fingerprint.empty();
  if (const std::vector<std::uint32_t> blocks = bundle.Blocks(); !proven && !blocks.empty()) {
    try {
      // The decoded bytes are dropped, as only success matters. An export without any blocks
      // cannot prove its key this way, so no acceptance is announced for it.
      bundle.ReadBlock(blocks.front(), decoder);
      proven = true;
    } catch (const base::Error& e) {
      // A wrong key stops the command. After another failure, such as a damaged block, the decoder
      // is still returned and the notice is left out.
      if (base::Is(e, exports::errWrongKey)) throw;
    }
  }
  if (proven) printerOf(a).Notice("key %s accepted", shown(key->path));
  return decoder;
}

// A progress line on standard error, at most one per interval.
auto progressLine(app& a, progressThrottle& throttle) {
  // Due is asked without a completion mark, so the last count may go unprinted; the command's own
  // summary gives the totals. The throttle is held by reference and must outlive the returned
  // function.
  return [&a, &throttle](const std::string& line) {
    if (!throttle.Due(false)) return;
    output::WriteChecked(*a.errOut, "  " + line + "\n");
  };
}

// Describes the protection from the manifest alone, so `show` needs no key. A scheme it does not
// know is printed under its own name.
std::string opensWith(const exports::Manifest& m) {
  const exports::EncryptionInfo& enc = m.Encryption;
  if (enc.Scheme == "recipient") return "export key " + shown(enc.Recipient);
  if (enc.Scheme == "volume-key") {
    std::string text = "the volume's own key file";
    if (!enc.KeyFingerprint.empty()) text += " (fingerprint " + shown(enc.KeyFingerprint) + ")";
    return text;
  }
  if (enc.Scheme == "none") return "NOT ENCRYPTED -- anyone holding the files can read it";
  return shown(enc.Scheme);
}

// Lists the parts by the manifest and not by the paths given, so a part that was left out is still
// named. JSON prints the manifest itself and carries nothing about which parts are at hand.
void runShow(app& a, const cli::Args& paths) {
  exports::Bundle bundle = openBundle(paths);
  const exports::Manifest& m = bundle.Manifest;
  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    output::WriteChecked(*a.out, exports::WriteManifest(m));
    return;
  }
  std::vector<output::Pair> rows = {
      {"volume", shown(m.Volume.Name)},
      {"export id", shown(m.ExportID)},
      {"written", shown(m.CreatedAt + " by " + m.Tool)}};
  if (!m.Label.empty()) rows.emplace_back("label", shown(m.Label));
  rows.emplace_back("size", base::Sprintf("%d bytes in %d-byte blocks, %d blocks exported",
                                          m.Blocks.SizeBytes, m.Blocks.BlockBytes,
                                          m.Blocks.Exported));
  if (!m.Volume.PresentationType.empty()) {
    rows.emplace_back("served as", shown(m.Volume.PresentationType));
  }
  rows.emplace_back("opens with", opensWith(m));
  std::vector<std::string> parts;
  for (const exports::PartInfo& p : m.Parts) {
    // Parts are matched by their number, so the order of the paths on the command line does not
    // matter. An absent one reads, for example, "2: missing (120 blocks)".
    auto given = bundle.Parts.find(p.N);
    parts.push_back(base::Sprintf(
        "%d: %s (%d blocks)", p.N,
        given == bundle.Parts.end() ? std::string("missing") : shown(given->second.Dir.string()),
        p.Blocks));
  }
  addLinesRow(rows, printer, "parts", base::Join(parts, "\n"));
  printer.PrintKV(rows);
}

// A damaged file makes the command fail, while a part that was not given is only mentioned, since
// one medium may be checked on its own.
void runVerify(app& a, const cli::Args& paths) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  exports::Bundle bundle = openBundle(paths);
  const auto line = progressLine(a, throttle);
  const exports::VerifyReport r = bundle.Verify([&](std::int64_t files, std::int64_t bytes) {
    line(base::Sprintf("%d files, %d bytes checked", files, bytes));
  });
  bundle.Close();
  const output::Printer& printer = printerOf(a);
  if (!r.bad.empty()) {
    // The JSON report is printed before the error is thrown, so a script gets the details as well
    // as the failing exit status.
    if (printer.Format == output::kJSON) printer.PrintJSON(r.ToJson());
    std::vector<std::string> problems;
    for (const std::string& bad : r.bad) problems.push_back(shown(bad));
    throw base::Errorf("%d problem(s):\n  %s", problems.size(), base::Join(problems, "\n  "));
  }
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    return;
  }
  std::string done = base::Sprintf("%d files, %d bytes: every checksum matches", r.files, r.bytes);
  // This note limits the sentence before it: the checksums that match are those of the parts
  // given.
  if (!r.missing_parts.empty()) done += base::Sprintf(" (parts %v not given)", r.missing_parts);
  printer.Notice("%s", done);
}

struct openFlags {
  keyFlags keys;
  std::string out;
  bool allowMissing = false, vhd = false;
};

// Writes the whole volume as one raw image. The key is settled in decoderFor before the output
// file is handed to WriteImage, so a key found to be wrong there does not touch an existing file.
void runOpen(app& a, const cli::Args& paths, const openFlags& f) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  if (f.out.empty()) throw exitError(2, "--out is required");
  exports::Bundle bundle = openBundle(paths);
  const exports::Decoder decoder = decoderFor(a, bundle, f.keys);
  const auto line = progressLine(a, throttle);
  const exports::ImageReport r =
      exports::WriteImage(bundle, decoder, f.out, f.allowMissing, [&](std::int64_t done, std::int64_t all) {
        line(base::Sprintf("%d / %d blocks", done, all));
      });
  bundle.Close();
  // A fixed VHD is the raw disk followed by its footer, so the footer can be added only once the
  // image has its full length.
  if (f.vhd) exports::AppendVHDFooter(f.out);
  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    return;
  }
  std::string done = base::Sprintf("%s: %d bytes, %d blocks written, %d were zero", r.image,
                                   r.size_bytes, r.blocks_written, r.zero_blocks);
  if (f.vhd) done += " (fixed VHD footer added)";
  if (!r.missing_parts.empty()) {
    // Missing parts get this far only with --allow-missing; the capitals warn that the gaps in the
    // image are lost data and not empty space.
    done += base::Sprintf("; parts %v were NOT given, their blocks are holes", r.missing_parts);
  }
  printer.Notice("%s", done);
  // Such an image holds a disk with the user's own file system, so instructions for attaching it
  // follow. They depend on --vhd, because the footer changes how it can be attached.
  if (bundle.Manifest.Volume.PresentationType == "iscsi") {
    printer.Notice(
        "this was an iSCSI disk; the filesystem on it is the one you formatted it with. To attach "
        "the image:\n%s",
        base::TrimSuffix(exports::MountInstructions(f.out, f.vhd), "\n"));
  }
}

struct extractFlags {
  keyFlags keys;
  std::string to, image;
  bool allowMissing = false;
};

// Copies files out of one of two sources, an image already written or the export itself. Both are
// presented to exports::Extract as something readable at any offset with a known size, and from
// there on the report is handled alike.
void runExtract(app& a, const cli::Args& paths, const extractFlags& f) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  if (f.to.empty()) throw exitError(2, "--to is required");
  // The command accepts any number of paths because --image needs none, so the count is checked
  // here and not by the argument rule.
  if (f.image.empty() && paths.empty()) throw exitError(2, "give the export directory (or --image)");
  if (!f.image.empty() && !paths.empty()) {
    throw exitError(2, "--image and an export directory exclude each other");
  }
  const output::Printer& printer = printerOf(a);
  const auto line = progressLine(a, throttle);
  const exports::ExtractProgress progress = [&](std::int64_t files, std::int64_t bytes) {
    line(base::Sprintf("%d files, %d bytes", files, bytes));
  };
  // Notices can name files found inside the volume, so they are escaped before they reach the
  // terminal.
  const exports::ExtractNotice notice = [&printer](const std::string& text) {
    printer.Notice("%s", shown(text));
  };
  exports::ExtractReport r;
  if (!f.image.empty()) {
    std::unique_ptr<base::FileReaderAt> image;
    try {
      image = std::make_unique<base::FileReaderAt>(f.image);
    } catch (const std::exception& e) {
      throw exitError(4, e.what());
    }
    // A folder opens for reading but yields no bytes: it is an image that cannot be read.
    if (std::error_code ec; fs::is_directory(f.image, ec)) {
      // Without this a folder given by mistake would reach the file system reader as an empty
      // image; it is refused with the system's own "is a directory" error.
      throw exitError(4, base::FileError("read", f.image, EISDIR).what());
    }
    r = exports::Extract(*image, image->Size(), f.to, progress, notice);
  } else {
    exports::Bundle bundle = openBundle(paths);
    const exports::Manifest& m = bundle.Manifest;
    // Settled before the key is looked for, so the user is not asked for a key to a command that
    // cannot help. Code 5 sets this refusal apart from the usage errors with code 2.
    if (m.Volume.PresentationType == "iscsi") {
      const std::string volume = shown(m.Volume.Name);
      throw exitError(
          5, edited("volume %s was an iSCSI disk: the filesystem on it is the one you formatted "
                    "it with, which velx does not read. Write the disk image instead:\n  velx "
                    "export open %s --out %s.img\nand attach it:\n%s",
                    volume, base::Join(paths, " "), volume,
                    base::TrimSuffix(exports::MountInstructions(volume + ".img", false), "\n")));
    }
    // Checked before decoding because a file with blocks on an absent part would come out with the
    // wrong content and not merely be absent.
    if (!bundle.Missing.empty() && !f.allowMissing) {
      throw base::Errorf(
          "part(s) %v of this export were not given; files on them would come out damaged "
          "(--allow-missing to go on anyway)",
          bundle.Missing);
    }
    const exports::Decoder decoder = decoderFor(a, bundle, f.keys);
    // The device reads through the bundle and decodes with the decoder, so both must live until
    // Extract returns; all three therefore stay in this block. Its cache spares decoding a block
    // again for nearby reads.
    const exports::Device device(bundle, decoder, exports::kDeviceCacheBlocks,
                                 exports::kDeviceReadAhead);
    r = exports::Extract(device, m.Blocks.SizeBytes, f.to, progress, notice);
  }
  // A script's "extract && ..." must not take a copy with entries missing for a whole one.
  const auto incomplete = [&r] {
    // Reads the report when it is called and not when it is defined. One skipped entry gives "1
    // entry was skipped", three give "3 entries were skipped".
    return base::Errorf("%d %s skipped; every other entry came out", r.skipped.size(),
                        r.skipped.size() == 1 ? "entry was" : "entries were");
  };
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    // The report is already printed at this point, so the error adds the failing exit status
    // without hiding what was copied.
    if (!r.skipped.empty()) throw incomplete();
    return;
  }
  std::string done = base::Sprintf("%s: %d files, %d directories, %d symlinks, %d bytes", r.dest,
                                   r.files, r.dirs, r.symlinks, r.bytes);
  if (!r.skipped.empty()) {
    // Each name is escaped by itself before joining, so the line breaks between the names stay
    // real.
    std::vector<std::string> skipped;
    for (const std::string& s : r.skipped) skipped.push_back(shown(s));
    done += base::Sprintf("; %d skipped:\n  %s", skipped.size(), base::Join(skipped, "\n  "));
  }
  printer.Notice("%s", done);
  if (!r.skipped.empty()) throw incomplete();
}

// ---- texts ----

constexpr const char* kFamilyLong =
    "An export is a volume's blocks copied off the hub exactly as the storage\n"
    "holds them, with a manifest of checksums: on tape or disc, or as zip files\n"
    "behind a temporary download link. An encrypted volume leaves as its\n"
    "ciphertext and opens only with its key file. An export opens on any\n"
    "computer, with no account, appliance or network.\n"
    "\n"
    "  with a link:            velx export download <link>\n"
    "  with the parts at hand: velx export verify, show, extract, open\n"
    "  the operator, on a hub: velx export prepare";
// Differs from the text above in leaving out tape and disc; newExportCmd picks one of the two by
// edition. A change to what both say has to be made in both.
constexpr const char* kFamilyLongSelfHosted =
    "An export is a volume's blocks copied off the hub exactly as the storage\n"
    "holds them, with a manifest of checksums, as zip files behind a temporary\n"
    "download link. An encrypted volume leaves as its ciphertext and opens only\n"
    "with its key file. An export opens on any computer, with no account,\n"
    "appliance or network.\n"
    "\n"
    "  with a link:            velx export download <link>\n"
    "  with the parts at hand: velx export verify, show, extract, open\n"
    "  the operator, on a hub: velx export prepare";

constexpr const char* kKeygenLong =
    "A volume created without encryption is readable in storage, so its export\n"
    "is sealed, while it is prepared, to a public key of yours. This makes the\n"
    "pair: the private key goes to a file only you hold, and you send the public\n"
    "key with the export request. An encrypted volume needs no export key.";
constexpr const char* kKeygenExample =
    "  velx export keygen\n"
    "  velx export keygen --out ~/keys/backups-export.key";

constexpr const char* kPrepareLong =
    "Reads a volume's objects straight from its S3 store. The store's credentials\n"
    "come from VELX_EXPORT_S3_ACCESS_KEY and VELX_EXPORT_S3_SECRET_KEY: on a hub,\n"
    "the tenant store's root user and password, kept with the store's endpoint\n"
    "in the bucket's environment file; any S3-compatible store is read the same\n"
    "way. The parts go under --out: one folder per medium of --part-size or, with\n"
    "--archive, one zip file per part (what a link serves), each with its index,\n"
    "SHA256SUMS, README and a copy of the export manifest. An encrypted volume\n"
    "is exported as the ciphertext it is; one that is not encrypted must be\n"
    "sealed to the customer's export public key (--recipient) or exported\n"
    "readable with --plain on your say-so (what a download link does: the link\n"
    "is the secret).";
constexpr const char* kPrepareExample =
    "  sudo VELX_EXPORT_S3_ACCESS_KEY=... VELX_EXPORT_S3_SECRET_KEY=... velx export prepare \\\n"
    "      backups --endpoint http://127.0.0.1:9000 --bucket t-000012 --out /srv/export \\\n"
    "      --part-size 100GB --label ticket-4711\n"
    "  velx export prepare backups --endpoint http://127.0.0.1:9000 --bucket t-000012 \\\n"
    "      --out /srv/export --recipient velx-export-pub-v1.AbC...\n"
    "  velx export prepare backups --endpoint http://127.0.0.1:9000 --bucket t-000012 \\\n"
    "      --out /srv/export --archive --plain --yes --part-size 100GB";

constexpr const char* kDownloadLong =
    "Takes the link the e-mail or the dashboard gave, asks it which parts there\n"
    "are and fetches each zip file into --to: a download that broke off resumes,\n"
    "a part already there and intact stays. Every file is checked against its\n"
    "SHA-256; then it says what to run next, which depends on whether the volume\n"
    "was encrypted and how it was served. The link expires. Nothing here needs an\n"
    "account or a token.";
constexpr const char* kDownloadExample =
    "  velx export download https://dl.vellumix.example/x/3f9c... --to ~/velx-copy\n"
    "  velx export extract ~/velx-copy --key ~/.velx/velx-backups.key --to ~/restored/backups";

constexpr const char* kShowExample =
    "  velx export show /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of02\n"
    "  velx export show ~/velx-copy";

constexpr const char* kVerifyExample =
    "  velx export verify /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of02 \\\n"
    "      /media/disc2/VELX-EXPORT-backups-3f9c1a2b-part02of02\n"
    "  velx export verify ~/velx-copy";

constexpr const char* kOpenLong =
    "Decrypts every block of the export with your key and writes it at its\n"
    "offset into one file, the volume's disk image. For an SMB or NFS volume that\n"
    "is the appliance's ext4 file system: mount it read-only on Linux (a loop\n"
    "mount), open it with 7-Zip on Windows or macOS, or skip the image and use\n"
    "`velx export extract`. For an iSCSI volume the image holds whatever file\n"
    "system was put on the disk, and this prints how to attach it (--vhd adds\n"
    "the footer Windows Disk Management needs). The file is sparse where the\n"
    "volume was empty, and needs as much room as the volume's size.";
constexpr const char* kOpenExample =
    "  velx export open /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of02 \\\n"
    "      /media/disc2/VELX-EXPORT-backups-3f9c1a2b-part02of02 \\\n"
    "      --key ~/.velx/velx-backups.key --out backups.img\n"
    "  velx export open ~/velx-copy --key ~/.velx/velx-disk1.key --vhd --out disk1.vhd";

constexpr const char* kExtractLong =
    "Reads the ext4 file system the appliance kept on an SMB or NFS volume\n"
    "straight from the media or the downloaded zip files, decrypting blocks as\n"
    "needed, and copies every file, directory and symbolic link to --to. Nothing\n"
    "is mounted, unpacked or written first. A file that cannot be read is\n"
    "reported and skipped, and the rest still comes out. With --image it reads an\n"
    "image written by `velx export open` instead. An iSCSI volume has no file\n"
    "system this program can read: `velx export open` is the way there.";
constexpr const char* kExtractExample =
    "  velx export extract /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of01 \\\n"
    "      --key ~/.velx/velx-backups.key --to ~/restored/backups\n"
    "  velx export extract ~/velx-copy --to ~/restored/shared\n"
    "  velx export extract --image backups.img --to ~/restored/backups";

// Shared by `open` and `extract`, so the two take the same key options. The parser stores into f
// later, so f has to belong to an object that lives as long as the command.
void addKeyFlags(cli::FlagSet& flags, keyFlags& f) {
  flags.StringVar(&f.key, "key", cli::kNoShorthand, "",
                  "key file: the volume's (default ~/.velx/velx-<volume>.key) or the export key");
  flags.StringVar(&f.saltPrefix, "salt-prefix", cli::kNoShorthand, "",
                  "the prefix the key was salted with, when the export does not say (a copy of "
                  "volume X: X/)");
}

std::unique_ptr<cli::Command> newShowCmd(app& a) {
  return leafCommand(
      "show <directory or zip>...",
      "Describe an export: volume, size, parts, how it is protected (no key needed)", kShowExample,
      cli::MinimumNArgs(1),
      [&a](cli::Command&, const cli::Args& args) { readingExport([&] { runShow(a, args); }); });
}

std::unique_ptr<cli::Command> newVerifyCmd(app& a) {
  return leafCommand(
      "verify <directory or zip>...",
      "Check every file of the export against SHA256SUMS (no key needed)", kVerifyExample,
      cli::MinimumNArgs(1),
      [&a](cli::Command&, const cli::Args& args) { readingExport([&] { runVerify(a, args); }); });
}

std::unique_ptr<cli::Command> newOpenCmd(app& a) {
  // The options are shared between the flag parser, which fills them through raw pointers, and the
  // handler, which reads them. The handler's copy keeps them alive once this function has
  // returned.
  auto f = std::make_shared<openFlags>();
  auto c = leafCommand("open <directory or zip>...",
                       "Write the volume's raw disk image from the export, decrypted with your key",
                       kOpenExample, cli::MinimumNArgs(1),
                       [&a, f](cli::Command&, const cli::Args& args) {
                         readingExport([&] { runOpen(a, args, *f); });
                       });
  c->long_help = kOpenLong;
  cli::FlagSet& flags = c->Flags();
  const char n = cli::kNoShorthand;
  addKeyFlags(flags, f->keys);
  flags.StringVar(&f->out, "out", n, "", "image file to write");
  flags.BoolVar(&f->allowMissing, "allow-missing", n, false,
                "write the image even if some parts were not given");
  flags.BoolVar(&f->vhd, "vhd", n, false,
                "append a fixed-VHD footer so Windows Disk Management can attach the image");
  return c;
}

std::unique_ptr<cli::Command> newExtractCmd(app& a) {
  auto f = std::make_shared<extractFlags>();
  // Any number of arguments is let through, none included, as `extract --image` names no export;
  // runExtract sorts out the combinations.
  auto c = leafCommand("extract <directory or zip>...",
                       "Copy the volume's files out of the export into a folder, on any platform",
                       kExtractExample, cli::ArbitraryArgs(),
                       [&a, f](cli::Command&, const cli::Args& args) {
                         readingExport([&] { runExtract(a, args, *f); });
                       });
  c->long_help = kExtractLong;
  cli::FlagSet& flags = c->Flags();
  const char n = cli::kNoShorthand;
  addKeyFlags(flags, f->keys);
  flags.StringVar(&f->to, "to", n, "", "folder to copy the files into");
  flags.StringVar(&f->image, "image", n, "",
                  "read an image from `velx export open` instead of the export");
  flags.BoolVar(&f->allowMissing, "allow-missing", n, false,
                "go on even if some parts were not given");
  return c;
}

std::unique_ptr<cli::Command> newKeygenCmd(app& a) {
  auto out = std::make_shared<std::string>();
  // Not wrapped in readingExport, since it reads no export: a path in its errors is one the user
  // typed or the default.
  auto c = leafCommand("keygen", "Make an export key pair (for a volume that is not encrypted)",
                       kKeygenExample, cli::NoArgs(),
                       [&a, out](cli::Command&, const cli::Args&) { runKeygen(a, *out); });
  c->long_help = kKeygenLong;
  c->Flags().StringVar(out.get(), "out", cli::kNoShorthand, "",
                       "where to write the private key (default ~/.velx/export-<date>.key)");
  return c;
}

std::unique_ptr<cli::Command> newPrepareCmd(app& a) {
  auto f = std::make_shared<prepareFlags>();
  auto c = leafCommand(
      "prepare <volume>",
      "Operator: copy a volume's blocks off the store into parts, ready for media or a download "
      "link",
      kPrepareExample, cli::ExactArgs(1),
      [&a, f](cli::Command& cmd, const cli::Args& args) { runPrepare(a, cmd, args[0], *f); });
  // Only the summary line changes with the edition: the folders and zip files are the same, but
  // the self-hosted text speaks of neither media nor a link.
  if (edition::SelfHosted()) {
    c->short_help =
        "Operator: copy a volume's blocks off the store into parts, as folders or zip files";
  }
  c->long_help = kPrepareLong;
  cli::FlagSet& flags = c->Flags();
  const char n = cli::kNoShorthand;
  flags.StringVar(&f->endpoint, "endpoint", n, "",
                  "the S3 endpoint of the store (on a hub, the store's local address and port)");
  flags.StringVar(&f->region, "region", n, "",
                  "S3 region (default us-east-1; a store without regions ignores it)");
  flags.StringVar(&f->bucket, "bucket", n, "", "the tenant's bucket (t-000012)");
  // The default shown is empty, yet leaving the flag out and giving '' are different requests;
  // runPrepare tells them apart.
  flags.StringVar(&f->prefix, "prefix", n, "",
                  "object prefix, when not <volume>/ (a pre-prefix volume at the bucket root: "
                  "--prefix '')");
  flags.StringVar(&f->saltPrefix, "salt-prefix", n, "",
                  "the prefix the volume's key is salted with, when not the volume's own (a "
                  "promoted copy: its source's, e.g. testvol/)");
  flags.StringVar(&f->out, "out", n, "", "directory to create the part directories in");
  flags.StringVar(&f->partSize, "part-size", n, "",
                  "most a part may hold (100GB for BD-R XL, 18TB for LTO-9); default one part");
  flags.StringVar(&f->recipient, "recipient", n, "",
                  "customer's export public key, for a volume that is not encrypted");
  flags.BoolVar(&f->plain, "plain", n, false,
                "export a volume that is not encrypted as it is (anyone with the media can read "
                "it)");
  flags.BoolVar(&f->archive, "archive", n, false,
                "write each part as one zip file (stored, not compressed) instead of a directory");
  flags.StringVar(&f->label, "label", n, "", "free text recorded in the export (job or ticket number)");
  // The parser takes any whole number; runPrepare keeps it between 1 and 32.
  flags.IntVar(&f->parallel, "parallel", n, exports::kDefaultParallel, "objects fetched at once");
  flags.BoolVar(&f->insecureStore, "insecure-store", n, false,
                "skip TLS verification towards the store");
  return c;
}

std::unique_ptr<cli::Command> newDownloadCmd(app& a) {
  auto to = std::make_shared<std::string>();
  auto c = leafCommand(
      "download <link>",
      "Fetch every part of an export from its download link, resuming and checking each",
      kDownloadExample, cli::ExactArgs(1),
      [&a, to](cli::Command&, const cli::Args& args) {
        readingExport([&] { runDownload(a, args[0], *to); });
      });
  c->long_help = kDownloadLong;
  c->Flags().StringVar(to.get(), "to", cli::kNoShorthand, "",
                       "folder to put the zip files in (default ./velx-copy)");
  return c;
}

}  // namespace

// The interval counts from construction, so a command that finishes within the first one prints no
// progress apart from a completion.
progressThrottle::progressThrottle(const base::Clock& clock, std::chrono::milliseconds interval)
    : m_clock(clock), m_interval(interval), m_last(clock.Steady()) {}

// Answers whether a line may be printed now and, if so, starts the next interval. With an interval
// of 1000 ms a call after exactly 1000 ms is still refused and one after 1001 ms passes. A refusal
// leaves the start of the interval alone, so frequent calls cannot put off the next line for ever.
bool progressThrottle::Due(bool complete) {
  const auto now = m_clock.Steady();
  if (!complete && now - m_last <= m_interval) return false;
  // A completion restarts the interval too, so the next file's first line does not follow directly
  // on the last file's closing one.
  m_last = now;
  return true;
}

// Returns three lines: what is needed to open the copy, the verify command, and the command that
// gets the data out. For an encrypted volume "backups" in velx-copy with the folder .velx, the
// last is "velx export extract velx-copy --key ~/.velx/velx-backups.key --to <folder>". The verify
// line carries no key, as checksums are checked without one.
std::string downloadNext(const exports::Listing& l, const std::string& folder) {
  const std::string keys(edition::ConfigDirName());
  std::string first, key;
  if (l.Scheme == "recipient") {
    first = edition::CommandText("sealed to your export key from `velx export keygen`");
    // "<date>" stays as a placeholder, because the listing does not say under which name the
    // user's key was saved.
    key = " --key ~/" + keys + "/export-<date>.key";
  } else if (l.Scheme == "volume-key") {
    first = "the volume is encrypted; only its key file (the one the appliance ran with) opens it";
    key = base::Sprintf(" --key ~/%s/velx-%s.key", keys, shown(l.Volume));
  } else {
    first = "the volume was not encrypted; no key is needed";
  }
  const std::string verify = edited("velx export verify %s", folder);
  // An iSCSI disk is sent to `open`, as runExtract refuses such an export. The key text brings its
  // own leading space, so an empty one leaves no gap in the command.
  const std::string open =
      l.PresentationType == "iscsi"
          ? edited("velx export open %s%s --out %s.img     # an iSCSI disk: the image, then "
                   "attach it (--vhd for Windows)",
                   folder, key, shown(l.Volume))
          : edited("velx export extract %s%s --to <folder>", folder, key);
  return first + "\n" + verify + "\n" + open;
}

std::unique_ptr<cli::Command> newExportCmd(app& a) {
  // Names the subcommands in the order given and ties each to the function that builds it. A new
  // one needs an entry here besides its builder. The family's help texts are set afterwards
  // because they depend on the edition.
  auto family = buildStub({
      "export",
      "",
      {},
      {
          {"keygen", "", {}, {}, [&a] { return newKeygenCmd(a); }},
          {"prepare", "", {}, {}, [&a] { return newPrepareCmd(a); }},
          {"download", "", {}, {}, [&a] { return newDownloadCmd(a); }},
          {"show", "", {}, {}, [&a] { return newShowCmd(a); }},
          {"verify", "", {}, {}, [&a] { return newVerifyCmd(a); }},
          {"open", "", {}, {}, [&a] { return newOpenCmd(a); }},
          {"extract", "", {}, {}, [&a] { return newExtractCmd(a); }},
      },
  });
  const bool selfHosted = edition::SelfHosted();
  family->short_help =
      selfHosted ? "A copy of a volume: downloaded from a link; opened with your key"
                 : "A copy of a volume: downloaded from a link, or on tape or disc; opened with "
                   "your key";
  family->long_help = selfHosted ? kFamilyLongSelfHosted : kFamilyLong;
  return family;
}

}  // namespace velx::cmd
