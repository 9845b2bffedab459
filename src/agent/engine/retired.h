// The retired-appliance record, retired.json in the agent's state folder: the containers here
// whose volume moved to another computer and that this computer stopped. One JSON object maps a
// container's name to its entry, indented by two spaces with no final line feed, 0600 in a 0700
// folder; it is written to "retired.json.tmp" and renamed over the record only when that write
// succeeded. A missing, unreadable or undecodable file reads as an empty record, and the next
// write replaces it whole.
//
// Every read and write goes through the retired lock, held for a whole read-modify-write and
// alone (it takes no other lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace velx::agent {

struct retiredRecord {
  std::string When;  // when the appliance retired, as it reported it
  std::int64_t VolumeID = 0;
  std::string Volume;     // the volume's name
  std::string StoppedAt;  // when this computer stopped it: UTC, RFC 3339 to the second

  bool operator==(const retiredRecord&) const = default;
};

std::filesystem::path retiredPath();

// Sets the container's entry.
void rememberRetired(const std::string& container, const retiredRecord& rec);
// Deletes the container's entry; nothing is written when there is none.
void forgetRetired(const std::string& container);
// The container's entry, if the record has one.
std::optional<retiredRecord> retiredRecorded(const std::string& container);

}  // namespace velx::agent
