/*
 * Joins the two compile-time platform names into one text.
 */
#include "platform/constants.h"

#include <string>

namespace velx::platform {

std::string_view PlatformText() {
  // Static, so the returned view outlives the call.
  static const std::string text = std::string(PlatformOS()) + "-" + std::string(PlatformArch());
  return text;
}

}  // namespace velx::platform
