// Scripted answers of the fake control plane for the api tests.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_control_plane.h"

namespace velx::testing {

inline Reply answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::chrono::milliseconds delay = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.delay = delay;
  return r;
}

}  // namespace velx::testing
