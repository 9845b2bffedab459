// The account that the history, snapshot, restore-point, recovery and view tests run against:
// the volumes v (id 12) and photos (id 7), signed in through a saved profile.
#pragma once

#include <string>
#include <vector>

#include "cmd/harness.h"

namespace velx::cmd::pasttest {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::Route;
using velx::testing::W;
using velx::testing::Want;
using Json = nlohmann::json;

inline const Want kList{"GET", "/v1/volumes"};

// The account's volumes, then these routes.
inline std::vector<Route> on(std::vector<Route> routes = {}) {
  routes.insert(routes.begin(),
                {"GET", "/v1/volumes", JsonReply(200, Json::parse(R"([{"id": 12, "name": "v"},
                                                                {"id": 7, "name": "photos"}])"))});
  return routes;
}

// An answer on a route of volume 12.
inline Route answer(const std::string& method, const std::string& suffix, const Json& body) {
  return {method, "/v1/volumes/12" + suffix, JsonReply(200, body)};
}

// A request on a route of volume 12, with its JSON body.
inline Want sent(const std::string& method, const std::string& suffix, const Json& body) {
  return {method, "/v1/volumes/12" + suffix, body.dump()};
}
inline Want read(const std::string& suffix) { return {"GET", "/v1/volumes/12" + suffix}; }

// The error line of a failed command.
inline std::string failure(const std::string& hosted) { return W("velx: " + hosted + "\n"); }

// Looking up the volume "nope", which the account neither has nor had: the routes it needs, the
// requests it sends and the error it ends with.
inline std::vector<Route> unknownVolume() {
  return on(
      {{"GET", "/v1/volumes/deleted/list", JsonReply(200, {{"deleted_volumes", Json::array()}})}});
}
inline const std::vector<Want> kUnknownLookup = {kList, {"GET", "/v1/volumes/deleted/list"}};
inline std::string unknownVolumeError() {
  return failure("no volume named \"nope\" (yours: v, photos)");
}

class PastTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile();
  }
};

}  // namespace velx::cmd::pasttest
