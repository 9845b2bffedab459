#include "platform/drives.h"

namespace velx::platform {
namespace {

// No drive letters here: nothing is in use, mapped or remembered.
class noDrives : public Drives {
 public:
  std::uint32_t LogicalDrives() override { return 0; }
  DriveConnection Connection(std::string_view) override { return {}; }
  std::string DosDevice(std::string_view) override { return ""; }
  std::optional<std::vector<std::string>> NetworkKeys() override { return std::nullopt; }
  std::optional<DriveMapping> NetworkKey(std::string_view) override { return std::nullopt; }
  std::filesystem::path SystemDir() override { return {}; }
};

}  // namespace

std::shared_ptr<Drives> SystemDrives() { return std::make_shared<noDrives>(); }

}  // namespace velx::platform
