// A release feed for tests: archives made with libarchive's writer, throwaway minisign keys
// and signatures made by the minisign program, and the feed's files served by a
// FakeControlPlane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/temp_dir.h"

namespace velx::testing {

struct ArchiveEntry {
  std::string path;  // "velx-9.9.9/velx"; a path ending "/" is a folder
  std::string data;
  unsigned mode = 0755;
};

enum class ArchiveKind { kTarGz, kZip };

// The archive's bytes.
std::string MakeArchive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries);

// A program file as a release of this platform holds one: the ELF header of the running test
// program (this build's machine) followed by mark, which tells releases apart. It is not meant
// to run.
std::string ProgramFile(std::string_view mark);

// SHA-256 of data in lower-case hex.
std::string Sha256Hex(std::string_view data);

// A minisign key pair made by `minisign -G -W` in a temporary folder of its own.
class SigningKey {
 public:
  SigningKey();

  std::string PublicKeyPath() const { return m_dir / "key.pub"; }
  std::string PublicKeyText() const;

  enum class Mode { kPrehashed, kPlain };
  // The signature file of data (`minisign -S`, with -l for kPlain), with the trusted comment
  // given by -t when it is not empty.
  std::string Sign(const std::string& data, Mode mode = Mode::kPrehashed,
                   const std::string& trustedComment = "") const;

 private:
  TempDir m_dir;
};

// One release as the feed serves it, under <base>/cli/.
struct Release {
  std::string version = "9.9.9";
  std::string platform = "linux-amd64";
  std::string archiveName;    // under /cli/
  std::string archive;        // its bytes
  std::string sums;           // SHA256SUMS; empty: one line for the archive
  std::string signature;      // SHA256SUMS.minisig; empty: signed by the key given to Serve
  std::string manifestSha;    // latest.json's sha256; empty: none
  bool explicitURLs = false;  // latest.json names sums_url and sig_url
};

// Routes GET /cli/latest.json, /cli/SHA256SUMS, /cli/SHA256SUMS.minisig and /cli/<archive>.
void ServeRelease(FakeControlPlane& feed, Release release, const SigningKey& key);

}  // namespace velx::testing
