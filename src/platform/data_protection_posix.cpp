#include "platform/data_protection.h"

namespace velx::platform {
namespace {

// Owner-only file modes are the protection here; the bytes pass unchanged.
class ModeOnlyProtection : public DataProtection {
 public:
  std::string Protect(std::string_view plain) const override { return std::string(plain); }
  std::string Unprotect(std::string_view sealed) const override { return std::string(sealed); }
};

}  // namespace

const DataProtection& UserDataProtection() {
  static const ModeOnlyProtection protection;
  return protection;
}

}  // namespace velx::platform
