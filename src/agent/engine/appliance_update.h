// The appliances' image check and update: which of the account's appliance containers run an
// older image than their image name now points to, and the settings a container is made again
// from with the current image.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velx::agent {

// One container of the check; volume_id and name are left out of the JSON when 0 or empty.
struct applianceImage {
  std::string Container;
  std::string Image;     // the image name it was made from
  std::string ImageID;   // the image it runs
  std::string LatestID;  // what the name points to after a pull; "" when unknown
  bool Behind = false;   // LatestID is known and is not ImageID
  std::int64_t VolumeID = 0;
  std::string Name;  // the volume's name

  base::OrderedJson ToJSON() const;
};

// The answer of appliance.image.check; error is left out of the JSON when empty.
struct applianceImageCheck {
  std::vector<applianceImage> Appliances;  // the owned containers whose image could be read
  std::int64_t Behind = 0;
  std::string Error;      // the last pull failure
  std::string CheckedAt;  // when the check began, RFC 3339 in UTC

  base::OrderedJson ToJSON() const;
};

// What a container is made again from: the part of Docker's inspect record (a JSON list of one
// object, Docker's key names) the update reads.
struct containerConfig {
  struct PortBinding {
    std::string HostIp;
    std::string HostPort;
  };
  struct device {
    std::string PathOnHost;
    std::string PathInContainer;
  };
  struct mount {
    std::string Type;  // "bind", "volume", ...
    std::string Source;
    std::string Name;  // a volume's name
    std::string Destination;
    bool RW = false;
  };

  std::string Name;  // as Docker writes it, with a leading "/"
  std::string Image;
  std::vector<std::string> Env;  // NAME=value
  std::map<std::string, std::string> Labels;
  bool Privileged = false;
  std::vector<std::string> CapAdd;
  std::map<std::string, std::vector<PortBinding>> PortBindings;  // by container port, "445/tcp"
  std::vector<device> Devices;
  std::string RestartPolicy;  // HostConfig.RestartPolicy.Name
  std::vector<mount> Mounts;
};

// The record of a `docker inspect` answer; nullopt when it is no JSON list holding exactly one
// object, or when a member the update reads has another type than Docker's (null counts as
// absent).
std::optional<containerConfig> readContainerConfig(std::string_view inspect);

// Whether text is a plain image reference: [registry[:port]/]path[:tag][@digest].
bool isImageReference(std::string_view text);

// The docker arguments that make the container again with its image name's current image:
// "run -d --name <name> --pull always", the io.vellumix. labels, the restart policy unless "no",
// --privileged (or the capabilities and devices), the ports ("-p [host ip:]host port:container
// port", an IPv6 address in brackets), the mounts (a read-only bind gets ":ro"), the environment
// but the enrolment token, PATH and the three cache sizes, then the image.
std::vector<std::string> runArgsFrom(const containerConfig& c);

}  // namespace velx::agent
