// Reading an export: show, verify, open and extract over the parts at hand (folders or zip
// files), decoding blocks with the key the export's scheme asks for.
#include "cmd/export_internal.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "base/reader_at.h"
#include "base/strings.h"
#include "cmd/export.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "exports/bundle.h"
#include "exports/extract.h"
#include "exports/readme.h"
#include "exports/s3backer.h"
#include "exports/source.h"
#include "exports/vhd.h"
#include "keycheck/keyfile.h"
#include "output/output.h"

namespace velx::cmd {

namespace {

namespace fs = std::filesystem;

// A key file is a line or a few; anything larger is not one.
constexpr std::size_t kKeyFileMax = 1 << 20;

// The flags of the commands that decode blocks.
struct keyFlags {
  // Both fields stay empty when their flag is not given. keyFor takes an empty key as the cue to
  // look in the key folder, and decoderFor then leaves the manifest's own salt prefix alone.
  std::string key, saltPrefix;
};

// Checks the paths given and opens them as one bundle.
exports::Bundle openBundle(const cli::Args& paths) {
  // Every path is checked before any part is opened, so one bad argument ends the command before
  // the bundle is touched. A path that cannot be examined gives exit code 4, and a path of the
  // wrong kind gives 2.
  std::vector<fs::path> parts;
  for (const std::string& path : paths) {
    // stat follows symbolic links, so a link to an export folder passes as a directory.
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
  std::string bytes;
  std::string path;

  // The default constructor has to be written out because declaring the copy constructor removes
  // the implicit one. The deleted copies also suppress moves, so exactly one object owns the bytes
  // and wipes them; that is why keyFor hands the key over in a unique_ptr.
  exportKey() = default;
  exportKey(const exportKey&) = delete;
  exportKey& operator=(const exportKey&) = delete;
  ~exportKey() { wipe(bytes); }
};

// The key the bundle needs: none for a plain export (--key is not read), else the file --key
// names, or the volume's key file in the key folder.
std::unique_ptr<exportKey> keyFor(const exports::Bundle& bundle, const std::string& keyFlag) {
  const exports::EncryptionInfo& enc = bundle.Manifest.Encryption;
  if (enc.Scheme == "none") return nullptr;
  // A path given with --key skips both the scheme checks and the folder lookup below. The file is
  // then read even for a scheme this function does not know, and the decoder judges it.
  std::string path = keyFlag;
  if (path.empty()) {
    // An unknown scheme asks for no key: the decoder says what the export needs.
    if (enc.Scheme != "volume-key" && enc.Scheme != "recipient") return nullptr;
    // The export key of a recipient export has no default place here, so the flag is the only way
    // to supply it.
    if (enc.Scheme == "recipient") {
      // A manifest without its public key still needs the export key: say so, not "for ".
      throw exitError(2, edition::CommandText(
                             "--key is required: the export key from `velx export keygen` for ") +
                             (enc.Recipient.empty() ? std::string("this export (its manifest does "
                                                                  "not name the public key)")
                                                    : shown(enc.Recipient)));
    }
    // A volume called backups, for instance, is looked up as velx-backups.key.
    const std::string name = "velx-" + bundle.Manifest.Volume.Name + ".key";
    // The volume's name comes from the export: one that is no plain file name has no key file.
    const fs::path found = keycheck::keyFilePath(name);
    if (found.empty() || !keycheck::keyFilePresent(found)) {
      // When keyFilePath gives no path, the message still names a place, built by joining the key
      // folder and the name. That joined path is only displayed and never opened.
      const std::string where =
          found.empty() ? (fs::path(edition::KeyDir()) / name).string() : found.string();
      throw exitError(
          2, base::Sprintf("--key is required: the volume's key file (not found at %s)", shown(where)));
    }
    path = found.string();
  }
  // The holder exists before the read, so the bytes land in the member that its destructor wipes.
  // A failed read gives exit code 4, unlike the exit code 2 of a key that was not supplied.
  auto key = std::make_unique<exportKey>();
  try {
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
  // The override goes into the bundle's own manifest before NewDecoder is called on that bundle,
  // and it stays there for as long as the bundle lives. Moving it below that call would build the
  // decoder from the unchanged manifest.
  if (!f.saltPrefix.empty()) bundle.Manifest.Volume.EncryptSaltPrefix = f.saltPrefix;
  // NewDecoder receives a view of the key bytes, not a copy made here. The key is a local that is
  // wiped when this function returns, so the decoder must not depend on the view after that.
  exports::Decoder decoder = bundle.NewDecoder(
      key ? std::optional<std::string_view>(key->bytes) : std::nullopt);
  if (!key) return decoder;
  // A volume key without a key check is known to be right only once a block's signature
  // matches: the first block is tried before the key is called accepted. A wrong key is refused
  // here, before anything is written; any other failure of that block is left to the command.
  bool proven = decoder.scheme() != "volume-key" || !decoder.Fingerprint.empty();
  // With no blocks at hand there is nothing to try the key on: proven stays false, no notice is
  // printed and the command carries on.
  if (const std::vector<std::uint32_t> blocks = bundle.Blocks(); !proven && !blocks.empty()) {
    try {
      // The decoded block is thrown away; what counts is whether reading it throws.
      bundle.ReadBlock(blocks.front(), decoder);
      proven = true;
    } catch (const base::Error& e) {
      // Only errWrongKey ends the command here. Another base::Error, such as one for a damaged
      // block, is dropped and merely withholds the acceptance notice.
      if (base::Is(e, exports::errWrongKey)) throw;
    }
  }
  if (proven) printerOf(a).Notice("key %s accepted", shown(key->path));
  return decoder;
}

// A progress line on standard error, at most one per interval.
auto progressLine(app& a, progressThrottle& throttle) {
  // The returned callback holds references to the context and the throttle, so both must outlive
  // it. The run functions meet this by declaring the throttle as a local before they ask for the
  // line.
  return [&a, &throttle](const std::string& line) {
    // A line that comes too early is dropped rather than queued, so the last one shown may lag
    // behind the final count. Writing to errOut keeps progress out of the results on standard
    // output.
    if (!throttle.Due(false)) return;
    output::WriteChecked(*a.errOut, "  " + line + "\n");
  };
}

// Puts the manifest's scheme into words for the "opens with" row of runShow. A scheme outside the
// three known ones is shown by its own name, so an export that cannot be decoded here can still be
// described.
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

// Works from the manifest and the list of given parts alone. It builds no decoder, which is why no
// key is asked for, even for an encrypted export.
void runShow(app& a, const cli::Args& paths) {
  exports::Bundle bundle = openBundle(paths);
  const exports::Manifest& m = bundle.Manifest;
  const output::Printer& printer = printerOf(a);
  // The JSON form is the manifest itself, so it does not say which parts are missing from the
  // paths given; only the rows below do.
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
  // The loop runs over the parts the manifest lists, not over those that were given, so absent
  // ones still get a line. If a two-part export is shown with part 1 alone, the second line reads
  // "2: missing" followed by its block count from the manifest.
  for (const exports::PartInfo& p : m.Parts) {
    auto given = bundle.Parts.find(p.N);
    parts.push_back(base::Sprintf(
        "%d: %s (%d blocks)", p.N,
        given == bundle.Parts.end() ? std::string("missing") : shown(given->second.Dir.string()),
        p.Blocks));
  }
  addLinesRow(rows, printer, "parts", base::Join(parts, "\n"));
  printer.PrintKV(rows);
}

// Checks files as stored and makes no decoder, so a pass says nothing about whether a key fits.
void runVerify(app& a, const cli::Args& paths) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  exports::Bundle bundle = openBundle(paths);
  const auto line = progressLine(a, throttle);
  const exports::VerifyReport r = bundle.Verify([&](std::int64_t files, std::int64_t bytes) {
    line(base::Sprintf("%d files, %d bytes checked", files, bytes));
  });
  // Only the report is used from here on, so the bundle can be closed before the outcome is
  // printed.
  bundle.Close();
  const output::Printer& printer = printerOf(a);
  // In JSON format the full report is printed before the throw, so a script gets the details as
  // well as the failure. In the other formats the problems appear only in the error, each on its
  // own line indented by two spaces.
  if (!r.bad.empty()) {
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
  // Parts that were not given do not fail the check. They are named in the success message, so the
  // result covers just the files at hand.
  if (!r.missing_parts.empty()) done += base::Sprintf(" (parts %v not given)", r.missing_parts);
  printer.Notice("%s", done);
}

// out has no usable default: runOpen refuses to start while it is empty.
struct openFlags {
  keyFlags keys;
  std::string out;
  bool allowMissing = false, vhd = false;
};

void runOpen(app& a, const cli::Args& paths, const openFlags& f) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  // Tested before the bundle is opened, so a forgotten --out is reported without reading the media
  // or looking for a key.
  if (f.out.empty()) throw exitError(2, "--out is required");
  exports::Bundle bundle = openBundle(paths);
  const exports::Decoder decoder = decoderFor(a, bundle, f.keys);
  const auto line = progressLine(a, throttle);
  // The decision about missing parts is handed to WriteImage through allowMissing. runExtract
  // makes the same decision itself, before it builds a decoder.
  const exports::ImageReport r =
      exports::WriteImage(bundle, decoder, f.out, f.allowMissing, [&](std::int64_t done, std::int64_t all) {
        line(base::Sprintf("%d / %d blocks", done, all));
      });
  bundle.Close();
  // A fixed VHD is the raw disk followed by a footer, so this can run only after WriteImage has
  // written the whole image. The footer is not counted in the report's size_bytes, which was
  // filled in before.
  if (f.vhd) exports::AppendVHDFooter(f.out);
  const output::Printer& printer = printerOf(a);
  // JSON output ends here, so the VHD note and the attach instructions are not printed in that
  // format.
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    return;
  }
  std::string done = base::Sprintf("%s: %d bytes, %d blocks written, %d were zero", r.image,
                                   r.size_bytes, r.blocks_written, r.zero_blocks);
  if (f.vhd) done += " (fixed VHD footer added)";
  if (!r.missing_parts.empty()) {
    done += base::Sprintf("; parts %v were NOT given, their blocks are holes", r.missing_parts);
  }
  printer.Notice("%s", done);
  // The manifest is read after Close, so closing the bundle must leave it in memory.
  if (bundle.Manifest.Volume.PresentationType == "iscsi") {
    printer.Notice(
        "this was an iSCSI disk; the filesystem on it is the one you formatted it with. To attach "
        "the image:\n%s",
        base::TrimSuffix(exports::MountInstructions(f.out, f.vhd), "\n"));
  }
}

// image and the export paths are two sources of the same file system. When image is set, the keys
// and allowMissing are not consulted.
struct extractFlags {
  keyFlags keys;
  std::string to, image;
  bool allowMissing = false;
};

void runExtract(app& a, const cli::Args& paths, const extractFlags& f) {
  progressThrottle throttle(base::SystemClock(), a.settings.exportProgress);
  if (f.to.empty()) throw exitError(2, "--to is required");
  // The command accepts any number of arguments because --image runs have none, so the need for
  // exactly one source is enforced here and in the next test.
  if (f.image.empty() && paths.empty()) throw exitError(2, "give the export directory (or --image)");
  if (!f.image.empty() && !paths.empty()) {
    throw exitError(2, "--image and an export directory exclude each other");
  }
  const output::Printer& printer = printerOf(a);
  const auto line = progressLine(a, throttle);
  const exports::ExtractProgress progress = [&](std::int64_t files, std::int64_t bytes) {
    line(base::Sprintf("%d files, %d bytes", files, bytes));
  };
  // The text is passed as an argument to "%s" and not as the format, so a percent sign in it is
  // printed as it stands.
  const exports::ExtractNotice notice = [&printer](const std::string& text) {
    printer.Notice("%s", shown(text));
  };
  // Declared ahead of the two branches so that an image and an export fill the same report and
  // share the output code below.
  exports::ExtractReport r;
  if (!f.image.empty()) {
    // The pointer lets the file be opened inside the try and used after it, so only a failure to
    // open becomes exit code 4 here.
    std::unique_ptr<base::FileReaderAt> image;
    try {
      image = std::make_unique<base::FileReaderAt>(f.image);
    } catch (const std::exception& e) {
      throw exitError(4, e.what());
    }
    // A folder opens for reading but yields no bytes: it is an image that cannot be read.
    if (std::error_code ec; fs::is_directory(f.image, ec)) {
      throw exitError(4, base::FileError("read", f.image, EISDIR).what());
    }
    // An image from the open command is already decrypted, so it is read directly, with its file
    // size as the size of the device.
    r = exports::Extract(*image, image->Size(), f.to, progress, notice);
  } else {
    exports::Bundle bundle = openBundle(paths);
    const exports::Manifest& m = bundle.Manifest;
    // This refusal comes before the missing-part check and before any key is loaded, since neither
    // would help. For a volume named disk1 the suggested command writes disk1.img, and the attach
    // text uses that same name with false because the command has no --vhd.
    if (m.Volume.PresentationType == "iscsi") {
      const std::string volume = shown(m.Volume.Name);
      throw exitError(
          5, edited("volume %s was an iSCSI disk: the filesystem on it is the one you formatted "
                    "it with, which velx does not read. Write the disk image instead:\n  velx "
                    "export open %s --out %s.img\nand attach it:\n%s",
                    volume, base::Join(paths, " "), volume,
                    base::TrimSuffix(exports::MountInstructions(volume + ".img", false), "\n")));
    }
    if (!bundle.Missing.empty() && !f.allowMissing) {
      throw base::Errorf(
          "part(s) %v of this export were not given; files on them would come out damaged "
          "(--allow-missing to go on anyway)",
          bundle.Missing);
    }
    // The decoder, with its trial of the key, is ready before Extract is given the destination.
    const exports::Decoder decoder = decoderFor(a, bundle, f.keys);
    // Device lets Extract read the exported blocks as one continuous volume, just as it reads an
    // image file. It is declared after the bundle and the decoder, so it is destroyed before them.
    const exports::Device device(bundle, decoder, exports::kDeviceCacheBlocks,
                                 exports::kDeviceReadAhead);
    r = exports::Extract(device, m.Blocks.SizeBytes, f.to, progress, notice);
  }
  // A script's "extract && ..." must not take a copy with entries missing for a whole one.
  const auto incomplete = [&r] {
    return base::Errorf("%d %s skipped; every other entry came out", r.skipped.size(),
                        r.skipped.size() == 1 ? "entry was" : "entries were");
  };
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(r.ToJson());
    if (!r.skipped.empty()) throw incomplete();
    return;
  }
  std::string done = base::Sprintf("%s: %d files, %d directories, %d symlinks, %d bytes", r.dest,
                                   r.files, r.dirs, r.symlinks, r.bytes);
  // The names are repeated in the summary, one per line, while the error thrown at the end carries
  // only their number.
  if (!r.skipped.empty()) {
    std::vector<std::string> skipped;
    for (const std::string& s : r.skipped) skipped.push_back(shown(s));
    done += base::Sprintf("; %d skipped:\n  %s", skipped.size(), base::Join(skipped, "\n  "));
  }
  printer.Notice("%s", done);
  if (!r.skipped.empty()) throw incomplete();
}

constexpr const char* kShowExample =
    "  velx export show /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of02\n"
    "  velx export show ~/velx-copy";

// The doubled backslash before the newline prints as a shell line continuation, so the two-line
// example can be pasted as one command.
constexpr const char* kVerifyExample =
    "  velx export verify /media/disc1/VELX-EXPORT-backups-3f9c1a2b-part01of02 \\\n"
    "      /media/disc2/VELX-EXPORT-backups-3f9c1a2b-part02of02\n"
    "  velx export verify ~/velx-copy";

// This text promises behaviour that lives in runOpen, such as the attach instructions for iSCSI
// and the effect of --vhd, so the two have to change together.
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

// The skipping of unreadable files and the refusal of iSCSI volumes described here are carried out
// through runExtract; keep the text in step with it.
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

// The flag set keeps pointers to the fields of f, so f must live until the command has run.
// Sharing this between open and extract keeps their key options the same.
void addKeyFlags(cli::FlagSet& flags, keyFlags& f) {
  flags.StringVar(&f.key, "key", cli::kNoShorthand, "",
                  "key file: the volume's (default ~/.velx/velx-<volume>.key) or the export key");
  flags.StringVar(&f.saltPrefix, "salt-prefix", cli::kNoShorthand, "",
                  "the prefix the key was salted with, when the export does not say (a copy of "
                  "volume X: X/)");
}

}  // namespace

// Captures the context by reference, so it has to outlive the returned command. At least one path
// is demanded before runShow is reached.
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
  // The flags live on the heap because the command outlasts this function. The action holds a
  // shared_ptr to them, which keeps the addresses registered below valid for as long as the action
  // exists.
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
  // ArbitraryArgs lets a run with --image and no paths through; runExtract then rejects an empty
  // or doubled source.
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
  // The empty default means "not given", and runExtract turns it into an error instead of picking
  // a folder.
  flags.StringVar(&f->to, "to", n, "", "folder to copy the files into");
  flags.StringVar(&f->image, "image", n, "",
                  "read an image from `velx export open` instead of the export");
  flags.BoolVar(&f->allowMissing, "allow-missing", n, false,
                "go on even if some parts were not given");
  return c;
}

}  // namespace velx::cmd
