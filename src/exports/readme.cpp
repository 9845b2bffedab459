/*
 * Composes the plain-text guide of an export part from its manifest alone. Readme gathers lines in
 * a lines object, section by section, and calls protection for the passage that depends on the
 * encryption scheme. Whether the export is packed, which scheme it has and how the volume was
 * presented select the wording and the commands shown. Formatting happens as lines are added,
 * while the edition's wording is applied at the end, in lines::text. MountInstructions also serves
 * callers outside the guide, so it rewords its own command text.
 */
#include "exports/readme.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"

namespace velx::exports {
namespace {

constexpr std::string_view kCipher = "AES-128-CBC";

// The lines of a text, each later passed through the edition's wording.
class lines {
 public:
  template <class... Args>
  void add(std::string_view format, const Args&... args) {
    m_lines.push_back(base::Sprintf(format, args...));
  }
  // A blank line, then the heading.
  void heading(std::string_view text) {
    // The text is stored as it is, not used as a format, so a heading with a number in it has to
    // be formatted by the caller.
    m_lines.emplace_back();
    m_lines.emplace_back(text);
  }
  std::string text() const {
    std::string out;
    // Rewording happens line by line after the values are filled in, so a command has to stand
    // whole on one line to be recognised as such. Each line, the last included, ends in a newline.
    for (const std::string& l : m_lines) out.append(edition::CommandText(l)).append("\n");
    return out;
  }

 private:
  std::vector<std::string> m_lines;
};

// Writes the passage for one of the three scheme names Prepare sets. A manifest with any other
// scheme gets the heading and no text under it.
void protection(lines& out, const Manifest& m, std::string_view medium) {
  const std::string& name = m.Volume.Name;
  const EncryptionInfo& e = m.Encryption;
  if (e.Scheme == "recipient") {
    out.add("The volume was not encrypted in storage, so every block was sealed, while");
    out.add("preparing this export, to the public key you sent with the request:");
    out.add("  %s", e.Recipient);
    out.add("Only the matching private key opens it: the file `velx export keygen`");
    out.add("wrote (~/.velx/export-*.key). Whoever prepared or carried %s cannot", medium);
    out.add("read it.");
  } else if (e.Scheme == "volume-key") {
    out.add("The volume was encrypted on your own computer, by the appliance, with a key");
    out.add("only you hold (%s). The blocks here are that ciphertext, untouched: nobody", kCipher);
    out.add("who prepared, carried or stored %s can read them. To open them you", medium);
    out.add("need the volume's key file -- the one the appliance was run with, usually");
    out.add("~/.velx/velx-%s.key on the computer that served the volume", name);
    out.add("(~/.velx-selfhosted/velx-%s.key for a self-hosted Velx).", name);
    // Empty when the export was made without a readable key check; the guide then promises no
    // check of the key.
    if (!e.KeyFingerprint.empty()) {
      out.add("The right key has fingerprint %s; velx checks it before reading a block.",
              e.KeyFingerprint);
    }
    out.add("Without the key the data cannot be read, by anyone, and there is no reset.");
  } else if (e.Scheme == "none") {
    out.add("The volume was not encrypted and was exported as it is. ANYONE HOLDING");
    out.add("%s CAN READ IT; keep them accordingly.", base::ToUpper(medium));
  }
}

}  // namespace

std::string commas(std::int64_t n) {
  std::string digits = std::to_string(n);
  // Skips a minus sign so that no comma lands right behind it: -123456 becomes -123,456 and not
  // -,123,456.
  std::size_t start = digits.starts_with('-') ? 1 : 0;
  // Works from the right, so the positions still to visit are not shifted by the commas already
  // put in. For 1234567 the commas go in at 4 and then at 1, giving 1,234,567.
  for (std::size_t at = digits.size(); at > start + 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string Readme(const Manifest& m) {
  bool packed = m.Packed();
  std::string_view kind = packed ? "EXPORT" : "PHYSICAL EXPORT";
  std::string_view medium = packed ? "these files" : "this media";
  auto count = static_cast<std::int64_t>(m.Parts.size());
  // A manifest as planned has Part 0 and is described as part 1. With an empty part list shown is
  // still 1, but m.Parts is indexed only when count exceeds 1.
  std::int64_t shown = m.Part >= 1 && m.Part <= count ? m.Part : 1;
  // Starts with a space so that it can be put straight behind the place in a command, and leaves
  // no gap when no key is needed.
  std::string key = m.Encryption.Scheme == "none" ? "" : " --key <key file>";
  std::string_view place = packed ? "<folder or zip files>" : "<folder>";
  const std::string& name = m.Volume.Name;
  std::string device = commas(m.Blocks.SizeBytes);

  lines out;
  out.add("VELX %s -- volume %q, part %d of %d", kind, name, shown, count);
  out.add("export id %s, written %s by %s", m.ExportID, m.CreatedAt, m.Tool);
  if (!m.Label.empty()) out.add("label: %s", m.Label);

  out.heading("WHAT THIS IS");
  out.add("The blocks of volume %q exactly as the storage held them, one file per", name);
  if (packed) {
    out.add("block under blocks/ inside this zip file (stored, not compressed: velx");
    out.add("reads them in place, you need not unpack it), with the metadata the storage");
    out.add("kept for each block in index.jsonl and a checksum of every file in SHA256SUMS.");
  } else {
    out.add("block under blocks/, with the metadata the storage kept for each block in");
    out.add("index.jsonl and a checksum of every file in SHA256SUMS.");
  }
  out.add("The volume is %s bytes in blocks of %d bytes; %d blocks are on this export", device,
          m.Blocks.BlockBytes, m.Blocks.Exported);
  out.add("(blocks that were all zero are not stored and read back as zeros).");
  if (!m.Volume.PresentationType.empty()) {
    out.add("The volume was served as %s.", m.Volume.PresentationType);
  }
  if (count > 1) {
    // shown lies between 1 and count here, so the index is in range.
    const PartInfo& here = m.Parts[static_cast<std::size_t>(shown - 1)];
    out.heading(base::Sprintf(
        "The export is in %d parts; you need all of them. This part holds blocks", count));
    out.add("%s to %s. Parts:", BlockName(here.FirstBlock), BlockName(here.LastBlock));
    for (const PartInfo& p : m.Parts) {
      out.add("  %2d  %s  (%d blocks, %s bytes)", p.N, p.Where(), p.Blocks, commas(p.Bytes));
    }
  }

  out.heading("HOW IT IS PROTECTED");
  protection(out, m, medium);

  out.heading("HOW TO OPEN IT");
  if (edition::SelfHosted()) {
    out.add("1. Install velx on Linux, macOS or Windows from your control plane's Download page.");
  } else {
    out.add("1. Install velx on Linux, macOS or Windows: %s", edition::HostedCLIPage());
  }
  if (packed) {
    out.add("2. Put every part's zip file in one folder (do not unpack them).");
  } else {
    out.add("   (the recovery USB, if you have one, carries the installers too).");
    out.add("2. Copy every part directory to one folder on a disk with room for the");
    out.add("   volume (%s bytes), or point velx at the media directly.", device);
  }
  out.add("3. Check the files:      velx export verify %s", place);
  // An iSCSI volume holds whatever filesystem its user made, so only the whole image is offered.
  // For other presentations extracting the files comes first and the ext4 image second.
  if (m.Volume.PresentationType == "iscsi") {
    out.add("4. Write the disk image: velx export open %s%s --out %s.img", place, key, name);
    out.add("   This volume was an iSCSI disk: the filesystem on it is whatever you");
    out.add("   formatted it with, so velx gives you the whole disk back as an image");
    out.add("   (%s bytes; the file is sparse where the disk was empty) and your", device);
    out.add("   operating system opens it:");
    // The instructions end in a newline, so splitting leaves an empty last piece, which is
    // dropped. The others are indented to line up under step 4.
    for (const std::string& l : base::Split(MountInstructions(name + ".img", false), "\n")) {
      if (!l.empty()) out.add("   %s", l);
    }
  } else {
    out.add("4. Get the files out:    velx export extract %s%s --to <destination>", place, key);
    out.add("   or the raw disk image: velx export open %s%s --out %s.img", place, key, name);
    out.add("   (an ext4 image: mount it read-only on Linux, or open it with 7-Zip).");
  }
  out.add("5. velx export show %s describes the export without a key.", place);
  out.add("");
  out.add("The format is documented at %s", edition::HostedExportDocs());
  out.add("and in the velx source; the block format is s3backer's, an open project.");
  return out.text();
}

// Fills the image's name into the steps of all three systems. Only the Windows step depends on
// hasVHD, since attaching a disk there needs the VHD footer.
std::string MountInstructions(const std::string& image, bool hasVHD) {
  // Swaps an .img ending for .vhd and otherwise appends it: disk.img gives disk.vhd, disk.raw
  // gives disk.raw.vhd.
  std::string vhd = base::HasSuffix(image, ".img") ? image.substr(0, image.size() - 4) + ".vhd"
                                                   : image + ".vhd";
  // With a footer in place the Windows step starts by saying so. Without one it first gives the
  // command that adds it, then breaks the line and indents to the column of the text below.
  std::string lead =
      hasVHD ? base::Sprintf("%s carries a VHD footer: ", image)
             : edition::CommandText(base::Sprintf(
                   "velx export open ... --out %s --vhd  (adds a VHD footer), then\n         ",
                   vhd));
  return base::Sprintf(
      "Windows: %sDisk Management > Action > Attach VHD, read-only; the disk appears\n"
      "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
      "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly %s\n"
      "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
      "         appears in Disk Utility).\n"
      "Linux:   sudo losetup -rfP --show %s   then mount the partition it prints\n"
      "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n",
      lead, image, image);
}

}  // namespace velx::exports
