// What every customer command that takes a volume shares: the volume record as the control
// plane lists it, finding a volume by the name or id the user typed (with a hint for one that
// was deleted), the deleted volumes, the path of a volume's routes, sizes with units, the label
// of a volume's encryption, and the texts about a running resize. Nothing here keeps state;
// each operation works on one answer of the run's client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "cmd/app.h"
#include "cmd/json.h"

namespace velx::cmd {

// One volume as GET /v1/volumes lists it.
struct volume {
  std::int64_t ID = 0;
  // Compared exactly, letter case counting.
  std::string Name;
  // A JSON number read as a double; converted to an integer only where a command needs one.
  double SizeBytes = 0;
  // smb, nfs, iscsi, none or nfs+smb.
  std::string PresentationType;
  // customer or none; absent or null: not known.
  std::optional<std::string> Encryption;
  std::string NbdDevice;
  std::string CreatedAt;
  // The customer's own store holding the data; none: the hub.
  std::optional<std::int64_t> StorageTargetID;
  // The volume's appliance (an object), or null for none.
  base::Json Appliance;
  // A running resize (an object); null or empty when none runs.
  base::Json Resize;
};

// Read as the client reads a typed answer: unknown keys are ignored, a null member leaves the
// field as it is, a member of another type is an error naming the field. A value reads the
// same as it would once written out and read again (a whole double is the integer it prints
// as), so a parsed answer is converted directly.
void from_json(const base::Json& j, volume& v);
// Every field under its key, null for none.
void to_json(base::Json& j, const volume& v);

// Encodes a decoded value and decodes the bytes into target, by the rules of from_json: a list
// answer into volume records, or a record back into a generic object.
template <class T>
void reDecode(const base::Json& value, T& target) {
  target = base::ParseJSON(jsonMarshal(value)).get<T>();
}

struct volumeList {
  // The records, unless the answer was asked for as JSON text.
  std::vector<volume> volumes;
  // The answer as JSON output prints it (base::WriteJSON with a two-space indent and a final
  // newline), when asked for.
  std::string json;
};

// GET /v1/volumes; its failure and a decoding failure are thrown as they are. asJSON: the
// answer's JSON text instead of the records (each item still checked as a record). Read as it
// is parsed, one item at a time, so a long list never costs a value of the whole answer.
volumeList listVolumes(const velx::api::Client& client, bool asJSON = false);

// The volume named text (exactly), else the one whose id text reads as (a signed base-10
// integer, so "+12" and "012" are 12). Throws exit 4 with a hint when text names a deleted
// volume, and exit 4 "no volume named ..." listing the account's volumes otherwise.
volume resolveVolume(const velx::api::Client& client, std::string_view text);

// The deleted volumes, each an object (an item that is not becomes an empty object); any
// failure, and an answer without a deleted_volumes list, gives none.
std::vector<base::Json> deletedVolumes(const velx::api::Client& client);
// The first deleted volume whose name, else whose id, reads as text (display texts, exact).
std::optional<base::Json> deletedVolume(const velx::api::Client& client, std::string_view text);

// "/v1/volumes/<id><suffix>".
std::string volPath(const volume& v, std::string_view suffix);

// A size with a unit ("100GB", "50 GiB", "2t"): powers of 1000, or of 1024 with an "i". At least
// 1 GB and below 2^63 bytes; every refusal is exit 2.
std::int64_t parseSize(std::string_view text);
// parseSize without the smallest-volume floor: the syntax and the range alone (an export's
// part size).
std::int64_t parseAnySize(std::string_view text);
// parseSize, and a whole number of GiB, which is what grow and shrink take (exit 2 naming the
// two nearest whole sizes otherwise).
std::int64_t parseResizeSize(std::string_view text);

// The display label of a volume's encryption value; present says whether the key was there.
std::string encryptionLabel(const base::Json& value, bool present);

// One line about a running resize; empty when none runs.
std::string resizeText(const base::Json& resize);

// The notice that the volume (none: nothing) is being resized and what the action would do to
// it: "mount" gets its own wording, any other action is named in the sentence. Silent with
// --quiet and in JSON output; never stops the command.
void warnIfResizing(app& a, const volume* v, std::string_view action);

}  // namespace velx::cmd
