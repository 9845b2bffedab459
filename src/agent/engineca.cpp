// The engine's copy of the certificate authority that a self-hosted control plane signs with:
// an appliance's run block bind-mounts /etc/velx/ca-<name>.pem of the engine at /etc/velx/ca.pem,
// so the file must be there, as a file, before the block runs.
#include <openssl/evp.h>
#include <re2/re2.h>

#include "agent/agent.h"
#include "agent/engine.h"
#include "api/client.h"
#include "base/files.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// A CA file holds a few certificates; anything much larger is not one.
constexpr std::size_t kCAFileLimit = 1 << 20;

constexpr std::string_view kFolderMarker = "VELX-CA-IS-A-DIRECTORY";

// The engine path of the file; only such a path reaches a shell line.
const RE2& enginePathPattern() {
  static const RE2 re(R"(/etc/velx/ca-[A-Za-z0-9._-]+\.pem)");
  return re;
}

// Standard base64 with "=" fill.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void Engine::engineCAEnsure(const base::Context& ctx, const Session* s,
                            const std::string& enginePath) {
  const std::string caFile = s && !s->CACert.empty() ? s->CACert : a.options.CACert;
  if (caFile.empty() || !RE2::FullMatch(enginePath, enginePathPattern())) return;
  const std::string pem =
      std::string(base::TrimSpace(base::ReadFileLimit(caFile, kCAFileLimit))) + "\n";
  // The content travels as base64, so no byte of it is read by the shell.
  const std::string line = "install -d -m 755 /etc/velx && { [ ! -d " + enginePath +
                           " ] || rmdir " + enginePath + "; } && echo " + base64(pem) +
                           " | base64 -d > " + enginePath;
  limactl(ctx, shellCall({"sudo", "sh", "-c", line}));
}

std::string Engine::caMountSource(const base::Context& ctx, const std::string& container) {
  if (!isApplianceName(container)) return "";
  static const RE2 mount(R"((/etc/velx/ca-[A-Za-z0-9._-]+\.pem)=/etc/velx/ca\.pem)");
  std::string mounts;
  try {
    mounts = look(ctx, shellCall({"docker", "inspect", "-f",
                                    "{{range .Mounts}}{{.Source}}={{.Destination}} {{end}}",
                                    container}));
  } catch (const std::exception&) {
    return "";
  }
  std::string path;
  if (!RE2::PartialMatch(mounts, mount, &path)) return "";
  return path;
}

bool Engine::caMountBroken(const base::Context& ctx, const std::string& container) {
  const std::string path = caMountSource(ctx, container);
  if (path.empty()) return false;
  try {
    return base::Contains(
        limactl(ctx, shellCall({"sudo", "sh", "-c",
                                  "[ -d " + path + " ] && echo " + std::string(kFolderMarker) +
                                      " || true"})),
        kFolderMarker);
  } catch (const std::exception&) {
    return false;
  }
}

bool Engine::storageRegistered(const base::Context&) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s || !s->Client) return false;
  try {
    return base::JsonFlag(s->Client->Get("/v1/account"), "storage_registered");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velx::agent
