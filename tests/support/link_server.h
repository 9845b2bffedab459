// A download link's server for FakeControlPlane: the files of a folder served under a path, as
// whole answers (200), ranged answers to "Range: bytes=N-" (206 with Content-Range) and 416 for
// a range past the end, with faults scripted per file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_control_plane.h"

namespace velx::testing {

// What a file's answers do instead of the right thing.
struct LinkFault {
  int status = 0;                          // answered instead of the file (403, 404, 410, 500...)
  bool ignoreRange = false;                // a whole 200 answer even to a ranged request
  std::optional<std::int64_t> resumeFrom{};  // a 206 from this byte, whatever was asked
  bool wrongBytes = false;                 // every byte of the body flipped
  std::int64_t cutAfter = -1;              // the body ends (short) after this many bytes
  std::int64_t dropAfter = -1;             // the connection breaks after this many bytes
  std::int64_t stallAfter = -1;            // after this many bytes nothing more comes, ever
  std::int64_t extraBytes = 0;             // the body goes on this many bytes past the file
  bool chunked = false;                    // the body comes without a Content-Length
};

class LinkServer {
 public:
  // Routes GET <prefix>/** of server to the files of folder (the prefix without a final "/").
  LinkServer(FakeControlPlane& server, std::string folder, std::string prefix = "/link");
  // Ends the stalls, so the server's threads can finish.
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // The address of a file, or of the prefix itself for "".
  std::string URL(const std::string& name = "") const;
  void Fault(const std::string& name, LinkFault fault);
  void ClearFaults();

 private:
  Reply answer(const RecordedRequest& request);

  FakeControlPlane& m_server;
  std::string m_folder;
  std::string m_prefix;
  std::mutex m_mu;  // guards m_faults
  std::map<std::string, LinkFault> m_faults;
  std::shared_ptr<std::atomic<bool>> m_stallsEnd = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velx::testing
