/*
 * Serves a folder's files through a fake control plane and distorts the replies by faults set per
 * file name. The constructor registers one GET route; its handler, answer, looks up the fault,
 * then settles status, range, body and transfer in that order. m_mu guards the fault map, so
 * faults can change while requests run.
 */
#include "support/link_server.h"

#include <filesystem>

#include "base/strings.h"
#include "support/temp_dir.h"

namespace velx::testing {

LinkServer::LinkServer(FakeControlPlane& server, std::string folder, std::string prefix)
    : m_server(server), m_folder(std::move(folder)), m_prefix(std::move(prefix)) {
  m_server.Route("GET", m_prefix + "/**", [this](const RecordedRequest& r) { return answer(r); });
}

// Stalled replies share this flag as silentUntil, so setting it ends their silence.
LinkServer::~LinkServer() { *m_stallsEnd = true; }

std::string LinkServer::URL(const std::string& name) const {
  return m_server.Base() + m_prefix + (name.empty() ? "" : "/" + name);
}

void LinkServer::Fault(const std::string& name, LinkFault fault) {
  std::lock_guard lock(m_mu);
  m_faults[name] = fault;
}

void LinkServer::ClearFaults() {
  std::lock_guard lock(m_mu);
  m_faults.clear();
}

Reply LinkServer::answer(const RecordedRequest& request) {
  // With prefix "/dl", "/dl/a.zip" gives "a.zip"; min keeps substr from throwing on the bare
  // prefix, which gives an empty name and a 404.
  const std::string name = request.path.substr(std::min(request.path.size(), m_prefix.size() + 1));
  LinkFault fault;
  {
    std::lock_guard lock(m_mu);
    const auto it = m_faults.find(name);
    if (it != m_faults.end()) fault = it->second;
  }
  if (fault.status != 0) return Reply{fault.status, "refused", {{"Content-Type", "text/plain"}}};
  const std::filesystem::path path = std::filesystem::path(m_folder) / name;
  std::error_code ec;
  if (name.empty() || !std::filesystem::is_regular_file(path, ec)) {
    return Reply{404, "no such file", {{"Content-Type", "text/plain"}}};
  }
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  std::int64_t from = 0;
  const std::string range = request.Header("Range");
  const bool ranged = base::HasPrefix(range, "bytes=") && !fault.ignoreRange;
  if (ranged) from = std::stoll(range.substr(6));
  // Overrides the offset the client asked for and forces a 206 even without a Range header.
  if (fault.resumeFrom) from = *fault.resumeFrom;
  if (ranged && from >= size) {
    return Reply{416, "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
  }
  std::string body = ReadFile(path.string());
  body.erase(0, static_cast<std::size_t>(from));
  if (fault.cutAfter >= 0 && static_cast<std::size_t>(fault.cutAfter) < body.size()) {
    body.resize(static_cast<std::size_t>(fault.cutAfter));
  }
  if (fault.wrongBytes) {
    for (char& c : body) c = static_cast<char>(~c);
  }
  // Added after the cut and the inversion, so these bytes stay plain 'x'.
  body.append(static_cast<std::size_t>(fault.extraBytes), 'x');
  Reply reply{ranged || fault.resumeFrom ? 206 : 200, "", {{"Content-Type", "application/zip"}}};
  if (reply.status == 206) {
    // Describes the uncut remainder: size 10 from 4 gives "bytes 4-9/10", even when cutAfter
    // shortened the body.
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(size - 1) + "/" +
                                                    std::to_string(size));
  }
  reply.largeBody = std::make_shared<const std::string>(std::move(body));
  if (fault.dropAfter >= 0) reply.dropAfter = static_cast<std::size_t>(fault.dropAfter);
  // A stall replaces any dropAfter set just above.
  if (fault.stallAfter >= 0) {
    reply.dropAfter = static_cast<std::size_t>(fault.stallAfter);
    reply.silentUntil = m_stallsEnd;
  }
  reply.chunked = fault.chunked;
  return reply;
}

}  // namespace velx::testing
