#include "cmd/volume_lookup.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/validate.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

constexpr std::string_view kVolumesPath = "/v1/volumes";
constexpr std::string_view kDeletedPath = "/v1/volumes/deleted/list";

constexpr double kSmallestVolume = 1e9;
// 2^63: the first size a signed 64-bit count cannot hold.
constexpr double kSizeLimit = 9223372036854775808.0;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

[[noreturn]] void badField(std::string_view key, std::string_view want) {
  throw base::Error(base::Sprintf("volume field %s: not %s", key, want));
}

// The member when it is there and not null.
const base::Json* member(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// 2^64, and where whole doubles stop being written as digits.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kDigitsBelow = 1e21;

std::int64_t readInt(const base::Json& v, std::string_view key) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A whole double reads as the integer it is written as.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == std::trunc(d) && d >= -kSizeLimit && d < kSizeLimit) return static_cast<std::int64_t>(d);
    badField(key, "a 64-bit whole number");
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  badField(key, "a 64-bit whole number");
}

std::string readText(const base::Json& v, std::string_view key) {
  if (!v.is_string()) badField(key, "a text");
  return v.get<std::string>();
}

// A copy of a value as it reads back once written: whole doubles written as digits become
// integers (int64, else uint64), so that a record holds the same value whether it was read
// from the answer itself or from the answer written out and read again.
base::Json asWritten(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: {
      base::Json out = base::Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), asWritten(*it));
      return out;
    }
    case base::Json::value_t::array: {
      base::Json out = base::Json::array();
      out.get_ref<base::Json::array_t&>().reserve(v.size());
      for (const base::Json& e : v) out.push_back(asWritten(e));
      return out;
    }
    case base::Json::value_t::number_float: {
      const double d = v.get<double>();
      if (d != std::trunc(d) || std::abs(d) >= kDigitsBelow) return v;
      if (d >= -kSizeLimit && d < kSizeLimit) return base::Json(static_cast<std::int64_t>(d));
      if (d > 0 && d < kTwo64) return base::Json(static_cast<std::uint64_t>(d));
      return v;
    }
    default:
      return v;
  }
}

base::Json readObject(const base::Json& v, std::string_view key) {
  if (!v.is_object()) badField(key, "an object");
  return asWritten(v);
}

// text as a base-10 signed 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void from_json(const base::Json& j, volume& v) {
  if (!j.is_object()) throw base::Error("volume: not an object");
  if (const auto* m = member(j, "id")) v.ID = readInt(*m, "id");
  if (const auto* m = member(j, "name")) v.Name = readText(*m, "name");
  if (const auto* m = member(j, "size_bytes")) {
    if (!m->is_number()) badField("size_bytes", "a number");
    v.SizeBytes = m->get<double>();
  }
  if (const auto* m = member(j, "presentation_type")) {
    v.PresentationType = readText(*m, "presentation_type");
  }
  if (const auto* m = member(j, "encryption")) v.Encryption = readText(*m, "encryption");
  if (const auto* m = member(j, "nbd_device")) v.NbdDevice = readText(*m, "nbd_device");
  if (const auto* m = member(j, "created_at")) v.CreatedAt = readText(*m, "created_at");
  if (const auto* m = member(j, "storage_target_id")) {
    v.StorageTargetID = readInt(*m, "storage_target_id");
  }
  if (const auto* m = member(j, "appliance")) v.Appliance = readObject(*m, "appliance");
  if (const auto* m = member(j, "resize")) v.Resize = readObject(*m, "resize");
}

void to_json(base::Json& j, const volume& v) {
  j = base::Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["size_bytes"] = v.SizeBytes;
  j["presentation_type"] = v.PresentationType;
  j["encryption"] = v.Encryption ? base::Json(*v.Encryption) : base::Json(nullptr);
  j["nbd_device"] = v.NbdDevice;
  j["created_at"] = v.CreatedAt;
  j["storage_target_id"] = v.StorageTargetID ? base::Json(*v.StorageTargetID) : base::Json(nullptr);
  j["appliance"] = v.Appliance;
  j["resize"] = v.Resize;
}

volumeList listVolumes(const velx::api::Client& client) {
  volumeList list;
  list.raw = client.Get(kVolumesPath);
  if (!list.raw.is_null() && !list.raw.is_array()) {
    throw base::Error(base::Sprintf("GET %s: the answer is not a list of volumes", kVolumesPath));
  }
  for (const base::Json& item : list.raw) {
    if (!item.is_object()) {
      throw base::Error(base::Sprintf("GET %s: an item of the answer is not a volume", kVolumesPath));
    }
  }
  try {
    list.volumes = list.raw.get<std::vector<volume>>();
  } catch (const base::Error&) {
    throw base::Errorf("GET %s: %w", kVolumesPath, std::current_exception());
  }
  return list;
}

volume resolveVolume(const velx::api::Client& client, std::string_view text) {
  std::vector<volume> volumes = listVolumes(client).volumes;
  for (const volume& v : volumes) {
    if (v.Name == text) return v;
  }
  if (std::optional<std::int64_t> id = parseInt64(text)) {
    for (const volume& v : volumes) {
      if (v.ID == *id) return v;
    }
  }
  if (std::optional<base::Json> gone = deletedVolume(client, text)) {
    std::string id = output::Str((*gone)["id"]);
    throw exitError(
        4, base::Sprintf("volume %q was deleted on %s (id %s). Its appliance may still be on the "
                         "computer that ran it: `velx appliance cleanup --names %s` prints the "
                         "steps to clear it; `velx volume deleted restore %s` brings the volume "
                         "back.",
                         text, output::Str((*gone)["deleted_at"]), id, text, id));
  }
  std::string yours = "you have no volumes";
  if (!volumes.empty()) {
    std::vector<std::string> names;
    for (const volume& v : volumes) names.push_back(v.Name);
    yours = "yours: " + base::Join(names, ", ");
  }
  throw exitError(4, base::Sprintf("no volume named %q (%s)", text, yours));
}

std::vector<base::Json> deletedVolumes(const velx::api::Client& client) {
  base::Json answer;
  try {
    answer = client.Get(kDeletedPath);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<base::Json> entries;
  if (!answer.is_object()) return entries;
  auto list = answer.find("deleted_volumes");
  if (list == answer.end() || !list->is_array()) return entries;
  for (const base::Json& item : *list) {
    entries.push_back(item.is_object() ? item : base::Json::object());
  }
  return entries;
}

std::optional<base::Json> deletedVolume(const velx::api::Client& client, std::string_view text) {
  for (base::Json& entry : deletedVolumes(client)) {
    if (output::Str(entry["name"]) == text || output::Str(entry["id"]) == text) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

std::string volPath(const volume& v, std::string_view suffix) {
  return base::Sprintf("/v1/volumes/%d%s", v.ID, suffix);
}

namespace {

// The size syntax and its range; a floor above 0 refuses smaller sizes as below the smallest
// volume.
std::int64_t parseSizeAbove(std::string_view text, double floor) {
  std::string number, unit;
  if (!RE2::FullMatch(text, sizePattern(), &number, &unit)) {
    throw exitError(
        2, base::Sprintf("cannot read size %q -- a number with a unit: 100GB, 2TB, 50GiB", text));
  }
  double n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(n)) {
    throw exitError(2, base::Sprintf("cannot read size %q", text));
  }
  std::string u = base::ToLower(unit);
  if (base::HasSuffix(u, "b")) u.pop_back();
  double base = 1000;
  if (base::HasSuffix(u, "i")) {
    u.pop_back();
    base = 1024;
  }
  constexpr std::string_view kExponents = "kmgtp";
  double exponent = u.empty() ? 0 : double(kExponents.find(u[0]) + 1);
  double size = n * std::pow(base, exponent);
  if (size >= kSizeLimit) throw exitError(2, base::Sprintf("size %q is out of range", text));
  if (size < floor) {
    throw exitError(2, base::Sprintf("size %q is below the smallest volume, 1GB", text));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace

std::int64_t parseSize(std::string_view text) { return parseSizeAbove(text, kSmallestVolume); }

std::int64_t parseAnySize(std::string_view text) { return parseSizeAbove(text, 0); }

std::int64_t parseResizeSize(std::string_view text) {
  std::int64_t size = parseSize(text);
  if (size % kGiB == 0) return size;
  std::int64_t below = size / kGiB;
  throw exitError(2, base::Sprintf("a volume grows and shrinks in whole GiB: %q is not one -- use "
                                   "%dGiB or %dGiB",
                                   text, below, below + 1));
}

std::string encryptionLabel(const base::Json& value, bool present) {
  if (!present || value.is_null()) return "unknown";
  std::string text = output::Str(value);
  if (value.is_string()) {
    if (text.empty() || text == "none") return "none";
    if (text == "customer" || text == "customer-key" || text == "customer_key") {
      return "customer key";
    }
  }
  return text;
}

}  // namespace velx::cmd
