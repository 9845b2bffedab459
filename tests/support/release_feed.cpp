/*
 * Builds a release in memory and publishes it on a fake server. ServeRelease fills in the checksum
 * list and signature a test left empty, then routes the manifest, both of those and the archive.
 * Signing goes through files in the key's temporary folder, because minisign is run as a separate
 * program.
 */
#include "support/release_feed.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "support/fake_bin.h"

namespace velx::testing {
namespace {

// The libarchive write callback: out is the string given to archive_write_open, and returning size
// reports the whole block as consumed.
la_ssize_t appendTo(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// The command goes through a shell, so callers quote their paths. Input from /dev/null gives a
// prompting program end of file instead of blocking the test.
void run(const std::string& command) {
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

std::string MakeArchive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Padding the last block to a multiple of 1 byte means no padding, so out ends where the archive
  // data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const ArchiveEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // The trailing slash alone decides the type: a folder entry gets size 0 and its data is
    // ignored.
    bool dir = !e.path.empty() && e.path.back() == '/';
    archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!dir) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string ProgramFile(std::string_view mark) {
  // An ELF header is 64 bytes at most.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string header(64, '\0');
  if (!self.read(header.data(), static_cast<std::streamsize>(header.size()))) {
    throw std::runtime_error("cannot read /proc/self/exe");
  }
  return header + std::string(mark);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // The high half comes first: byte 175 gives 175 >> 4 = 10, "a", then 175 & 15 = 15, "f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

SigningKey::SigningKey() {
  run("minisign -G -W -p " + ShellQuote(m_dir / "key.pub") + " -s " +
      ShellQuote(m_dir / "key.sec"));
}

std::string SigningKey::PublicKeyText() const { return ReadFile(PublicKeyPath()); }

std::string SigningKey::Sign(const std::string& data, Mode mode,
                             const std::string& trustedComment) const {
  const std::string file = m_dir / "signed";
  WriteFile(file, data);
  // Each call reuses the same two file names, so the signature of the previous call is removed
  // first.
  std::remove((file + ".minisig").c_str());
  std::string command = "minisign -S -s " + ShellQuote(m_dir / "key.sec") + " -m " +
                        ShellQuote(file) + " -x " + ShellQuote(file + ".minisig");
  if (mode == Mode::kPlain) command += " -l";
  if (!trustedComment.empty()) command += " -t " + ShellQuote(trustedComment);
  run(command);
  return ReadFile(file + ".minisig");
}

void ServeRelease(FakeControlPlane& feed, Release r, const SigningKey& key) {
  // The sums are settled before the signature, which covers them. A test that sets only wrong sums
  // therefore still gets a valid signature over them.
  if (r.sums.empty()) r.sums = Sha256Hex(r.archive) + "  " + r.archiveName + "\n";
  if (r.signature.empty()) r.signature = key.Sign(r.sums);
  const std::string dir = feed.Base() + "/cli/";
  nlohmann::json file = {{"url", dir + r.archiveName}};
  // An empty manifestSha leaves the key out of the JSON altogether.
  if (!r.manifestSha.empty()) file["sha256"] = r.manifestSha;
  if (r.explicitURLs) {
    file["sums_url"] = dir + "SHA256SUMS";
    file["sig_url"] = dir + "SHA256SUMS.minisig";
  }
  // Braced pairs that start with a string become JSON objects, so files maps the platform to its
  // entry, as in "linux-amd64" to url and the optional keys.
  nlohmann::json manifest = {{"version", r.version},
                             {"released", "2026-12-01T00:00:00Z"},
                             {"notes_url", "https://example.test/notes"},
                             {"files", {{r.platform, file}}}};
  auto octets = [](std::string body) {
    return Reply{200, std::move(body), {{"Content-Type", "application/octet-stream"}}, {}};
  };
  feed.Route("GET", "/cli/latest.json", JsonReply(200, manifest));
  feed.Route("GET", "/cli/SHA256SUMS", octets(r.sums));
  feed.Route("GET", "/cli/SHA256SUMS.minisig", octets(r.signature));
  feed.Route("GET", "/cli/" + r.archiveName, octets(r.archive));
}

}  // namespace velx::testing
