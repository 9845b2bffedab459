#include "cmd/volume_lookup.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "base/memory.h"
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

namespace {

// What a field holds: a 64-bit whole number, a text, any number, or an object.
enum class shape { whole, text, number, object };

// The fields of a record by key, in the order from_json reads them; each sets its field from a
// member that is there and not null. A text field also sets it from the text itself (setText),
// as set would from that text as a value.
struct field {
  std::string_view key;
  shape kind;
  void (*set)(volume& v, const base::Json& m);
  void (*setText)(volume& v, std::string_view text) = nullptr;
};

constexpr field kFields[] = {
    {"id", shape::whole, [](volume& v, const base::Json& m) { v.ID = readInt(m, "id"); }},
    {"name", shape::text, [](volume& v, const base::Json& m) { v.Name = readText(m, "name"); },
     [](volume& v, std::string_view t) { v.Name = t; }},
    {"size_bytes", shape::number,
     [](volume& v, const base::Json& m) {
       if (!m.is_number()) badField("size_bytes", "a number");
       v.SizeBytes = m.get<double>();
     }},
    {"presentation_type", shape::text,
     [](volume& v, const base::Json& m) { v.PresentationType = readText(m, "presentation_type"); },
     [](volume& v, std::string_view t) { v.PresentationType = t; }},
    {"encryption", shape::text,
     [](volume& v, const base::Json& m) { v.Encryption = readText(m, "encryption"); },
     [](volume& v, std::string_view t) { v.Encryption = std::string(t); }},
    {"nbd_device", shape::text,
     [](volume& v, const base::Json& m) { v.NbdDevice = readText(m, "nbd_device"); },
     [](volume& v, std::string_view t) { v.NbdDevice = t; }},
    {"created_at", shape::text,
     [](volume& v, const base::Json& m) { v.CreatedAt = readText(m, "created_at"); },
     [](volume& v, std::string_view t) { v.CreatedAt = t; }},
    {"storage_target_id", shape::whole,
     [](volume& v, const base::Json& m) { v.StorageTargetID = readInt(m, "storage_target_id"); }},
    {"appliance", shape::object,
     [](volume& v, const base::Json& m) { v.Appliance = readObject(m, "appliance"); }},
    {"resize", shape::object,
     [](volume& v, const base::Json& m) { v.Resize = readObject(m, "resize"); }},
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// The field of a key by its index in kFields; -1 for a key no field has.
int fieldOf(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFields[i].key == key) return i;
  }
  return -1;
}

}  // namespace

void from_json(const base::Json& j, volume& v) {
  if (!j.is_object()) throw base::Error("volume: not an object");
  for (const field& f : kFields) {
    if (const auto* m = member(j, f.key)) f.set(v, *m);
  }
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

namespace {

// The list answer's checks and conversion, on the answer as a value.
std::vector<volume> volumesOf(const base::Json& raw) {
  if (!raw.is_null() && !raw.is_array()) {
    throw base::Error(base::Sprintf("GET %s: the answer is not a list of volumes", kVolumesPath));
  }
  for (const base::Json& item : raw) {
    if (!item.is_object()) {
      throw base::Error(base::Sprintf("GET %s: an item of the answer is not a volume", kVolumesPath));
    }
  }
  try {
    return raw.get<std::vector<volume>>();
  } catch (const base::Error&) {
    throw base::Errorf("GET %s: %w", kVolumesPath, std::current_exception());
  }
}

// Reads the list answer as it is parsed into records, as from_json reads each item, and passes
// every part of it on to the writer, when there is one. A member's value is converted as it
// comes; an object held by a record (appliance, resize) is built as a value of its own. Stops at
// anything volumesOf refuses or that from_json reads apart (an answer that is not a list, an item
// that is not an object, a field from_json refuses, a field named twice in one item), so that
// such an answer is read as a value and refused, or not, as volumesOf does.
class listReader final : public nlohmann::json_sax<base::Json> {
 public:
  listReader(std::vector<volume>* keep, nlohmann::json_sax<base::Json>* writer)
      : m_keep(keep), m_writer(writer) {}

  bool null() override {
    return pass([](auto& w) { return w.null(); }) &&
           scalar([](auto& d) { return d.null(); }, nullptr);
  }
  bool boolean(bool v) override {
    return pass([v](auto& w) { return w.boolean(v); }) &&
           scalar([v](auto& d) { return d.boolean(v); }, base::Json(v));
  }
  bool number_integer(std::int64_t v) override {
    return pass([v](auto& w) { return w.number_integer(v); }) &&
           scalar([v](auto& d) { return d.number_integer(v); }, base::Json(v));
  }
  bool number_unsigned(std::uint64_t v) override {
    return pass([v](auto& w) { return w.number_unsigned(v); }) &&
           scalar([v](auto& d) { return d.number_unsigned(v); }, base::Json(v));
  }
  bool number_float(double v, const std::string& s) override {
    return pass([&](auto& w) { return w.number_float(v, s); }) &&
           scalar([&](auto& d) { return d.number_float(v, s); }, base::Json(v));
  }
  bool string(std::string& v) override {
    if (!pass([&](auto& w) { return w.string(v); })) return false;
    if (m_depth == 2) return memberText(v);
    return scalar([&](auto& d) { return d.string(v); }, nullptr);
  }
  bool binary(binary_t&) override { return false; }
  bool key(std::string& k) override {
    if (!pass([&](auto& w) { return w.key(k); })) return false;
    if (m_depth > 2) return !m_dom || m_dom->key(k);
    m_field = fieldOf(k);
    if (m_field < 0) return true;
    // A field named twice: from_json takes the last; the general way settles it.
    if (m_seen & (1u << m_field)) return false;
    m_seen |= 1u << m_field;
    return true;
  }
  bool start_object(std::size_t n) override { return open(true, n); }
  bool end_object() override { return close(true); }
  bool start_array(std::size_t n) override { return open(false, n); }
  bool end_array() override { return close(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  using dom = nlohmann::detail::json_sax_dom_parser<base::Json>;

  // The answer must be a list and its items objects.
  bool open(bool object, std::size_t n) {
    if (!pass([&](auto& w) { return object ? w.start_object(n) : w.start_array(n); })) {
      return false;
    }
    switch (m_depth++) {
      case 0:
        return !object;
      case 1:
        m_record = volume();
        m_seen = 0;
        return object;
      case 2:
        return startMember(object);
      default:
        return !m_dom || (object ? m_dom->start_object(n) : m_dom->start_array(n));
    }
  }

  bool close(bool object) {
    if (!pass([&](auto& w) { return object ? w.end_object() : w.end_array(); })) return false;
    switch (--m_depth) {
      case 0:
        return true;
      case 1:
        // The item is whole.
        if (m_keep) m_keep->push_back(std::move(m_record));
        return true;
      case 2:
        return endMember(object);
      default:
        return !m_dom || (object ? m_dom->end_object() : m_dom->end_array());
    }
  }

  template <class Write>
  bool pass(Write write) {
    return !m_writer || write(*m_writer);
  }

  // A value that is no object nor list. The answer itself or a list item is one volumesOf
  // refuses; a member's sets its field (null leaves it as it is); one inside a member's value
  // is part of that value.
  template <class Dom>
  bool scalar(Dom toDom, const base::Json& value) {
    if (m_depth > 2) {
      if constexpr (std::is_same_v<Dom, std::nullptr_t>) {
        return false;
      } else {
        return !m_dom || toDom(*m_dom);
      }
    }
    if (m_depth < 2) return false;
    return value.is_null() || set(value);
  }

  // A member's value that is a text: a text field takes it (copied, so the reader's buffer
  // stays for the next text), any other field refuses it, an unknown member passes.
  bool memberText(const std::string& text) {
    if (m_field < 0) return true;
    const auto setText = kFields[m_field].setText;
    if (!setText) return false;
    if (m_keep) setText(m_record, text);
    return true;
  }

  bool set(const base::Json& value) {
    if (m_field < 0) return true;
    try {
      kFields[m_field].set(m_record, value);
    } catch (const base::Error&) {
      return false;
    }
    return true;
  }

  // A member's value that is an object or a list: an object held by the record is built (when
  // records are kept), an unknown member's value is passed over, anything else is a field
  // from_json refuses.
  bool startMember(bool object) {
    if (m_field < 0) return true;
    if (!object || !isHeld(m_field)) return false;
    // Any object is a sound value for one: with no records kept there is nothing to build.
    if (!m_keep) return true;
    m_held = base::Json();
    m_dom.emplace(m_held);
    return m_dom->start_object(static_cast<std::size_t>(-1));
  }

  bool endMember(bool object) {
    if (!m_dom) return true;
    const bool closed = object ? m_dom->end_object() : m_dom->end_array();
    m_dom.reset();
    return closed && set(m_held);
  }

  static bool isHeld(int field) { return kFields[field].kind == shape::object; }

  std::vector<volume>* m_keep;
  nlohmann::json_sax<base::Json>* m_writer;
  int m_depth = 0;      // 1 inside the list, 2 inside an item, more inside a member's value
  volume m_record;      // the item being read
  unsigned m_seen = 0;  // the fields named so far in it, by their bit
  int m_field = -1;     // the member being read, by its index in kFields; -1 for an unknown one
  base::Json m_held;    // an object of the record being built, by m_dom
  std::optional<dom> m_dom;
};

constexpr base::JsonWriteOptions kPrinted = {
    .indent = 2, .escapeHTML = false, .finalNewline = true};

// The list answer read by hand where it is plain, as about every answer is: a list of objects
// whose strings are printable ASCII with no escape (so a string's bytes are its text, and the
// text writes back as those bytes), whose whole numbers fit 64 bits, whose values nest less than
// kPlainDepth deep and whose objects name no key twice, each item's fields holding null or what
// from_json takes as it is (a whole number within int64 for id and storage_target_id). Such an
// answer is read as listReader reads it: its records kept (Write false) or the answer written as
// JsonRewriter writes it with kPrinted (Write true). Anything else gives up (false), with
// records or text part made, and listReader reads the answer.
template <bool Write>
class plainList {
 public:
  plainList(std::string_view text, std::vector<volume>* keep)
      : m_p(text.data()), m_end(text.data() + text.size()), m_keep(keep) {
    if constexpr (Write) {
      m_out.reserve(text.size() + text.size() / 2);
      base::Prefault(m_out.data(), m_out.capacity());
    }
  }

  bool read() {
    blank();
    if (!at('[') || !list(0, [this] { return at('{') && item(); })) return false;
    blank();
    if (m_p != m_end) return false;
    put('\n');
    return true;
  }

  // The text written.
  std::string take() {
    m_out.resize(m_used);
    return std::move(m_out);
  }

 private:
  static constexpr int kPlainDepth = 16;
  static constexpr int kIndent = kPrinted.indent;
  // The indent of the deepest value.
  static constexpr std::size_t kDeepestIndent = kIndent * kPlainDepth;
  static_assert(kDeepestIndent % 8 == 0);
  // 2^53, below which the writer writes a whole double as an integer.
  static constexpr double kExactWholes = 9007199254740992.0;
  // Room for the digits of a 64-bit integer.
  static constexpr std::size_t kWholeDigits = 24;
  // A piece of the answer this long or shorter is copied as a whole block of this size.
  static constexpr std::size_t kBlock = 32;
  // The room added at a time to the text written; filled with zeros as it is added.
  static constexpr std::size_t kChunk = std::size_t{1} << 16;

  // A member written, by its key and where its text begins (after its line) and ends.
  struct member {
    std::string_view key;
    std::size_t begin = 0, end = 0;
  };

  // One item of the list: its record kept and its fields checked.
  bool item() {
    if constexpr (!Write) m_keep->emplace_back();
    unsigned seen = 0;
    std::size_t place = 0;
    return object(
        1, [this, &seen, &place](std::string_view key) { return fieldValue(key, place++, seen); });
  }

  // The field of the key of an item's member at place, guessed first from the member there in
  // the item before: the items of a list mostly name the same keys in the same order.
  int fieldAt(std::string_view key, std::size_t place) {
    if (place < m_guess.size()) {
      const int guess = m_guess[place];
      if (guess >= 0 && sameKey(kFields[guess].key, key)) return guess;
    } else {
      m_guess.resize(place + 1, -1);
    }
    const int f = fieldOf(key);
    m_guess[place] = f;
    return f;
  }

  bool fieldValue(std::string_view key, std::size_t place, unsigned& seen) {
    const int f = fieldAt(key, place);
    if (f < 0) return value(2);
    // A field named twice: from_json takes the last; listReader leaves it to the general way.
    if (seen & (1u << f)) return false;
    seen |= 1u << f;
    if (at('n')) return word("null");
    const field& fd = kFields[f];
    switch (fd.kind) {
      case shape::text: {
        std::string_view text;
        if (!at('"') || !string(text)) return false;
        if constexpr (!Write) fd.setText(m_keep->back(), text);
        return true;
      }
      case shape::whole: {
        base::JsonNumber n;
        if (!numberAt(n) || n.kind == base::JsonNumber::kDouble) return false;
        if (n.kind == base::JsonNumber::kUnsigned) {
          if (n.u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
          n.i = static_cast<std::int64_t>(n.u);
        }
        if constexpr (!Write) fd.set(m_keep->back(), base::Json(n.i));
        return true;
      }
      case shape::number: {
        base::JsonNumber n;
        if (!numberAt(n)) return false;
        if constexpr (!Write) {
          fd.set(m_keep->back(),
                 base::Json(n.kind == base::JsonNumber::kUnsigned ? static_cast<double>(n.u)
                            : n.kind == base::JsonNumber::kSigned ? static_cast<double>(n.i)
                                                                  : n.d));
        }
        return true;
      }
      case shape::object: {
        const char* begin = m_p;
        if (!at('{') || !value(2)) return false;
        if constexpr (!Write) {
          fd.set(m_keep->back(),
                 base::ParseJSON(std::string_view(begin, static_cast<std::size_t>(m_p - begin))));
        }
        return true;
      }
    }
    return false;
  }

  // The value at m_p, at depth.
  bool value(int depth) {
    if (m_p == m_end) return false;
    switch (*m_p) {
      case '{':
        return object(depth, [this, depth](std::string_view) { return value(depth + 1); });
      case '[':
        return list(depth, [this, depth] { return value(depth + 1); });
      case '"': {
        std::string_view text;
        return string(text);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default: {
        base::JsonNumber n;
        return numberAt(n);
      }
    }
  }

  // The object at m_p, at depth; memberValue(key) reads each member's value.
  template <class MemberValue>
  bool object(int depth, MemberValue memberValue) {
    if (depth >= kPlainDepth) return false;
    if (opensEmpty('{', '}')) return true;
    std::vector<member>& members = m_members[static_cast<std::size_t>(depth)];
    members.clear();
    bool ordered = true;
    for (;;) {
      const char* quoted = m_p;
      std::string_view key;
      if (!at('"') || !string(key, false)) return false;
      if constexpr (Write) {
        if (!members.empty()) {
          put(',');
          if (!keyBefore(members.back().key, key)) ordered = false;
        }
        newline(depth + 1);
        members.push_back({key, m_used, 0});
        putAnswer(std::string_view(quoted, static_cast<std::size_t>(m_p - quoted)));
        put(": ");
      }
      blank();
      if (!at(':')) return false;
      ++m_p;
      blank();
      if (!memberValue(key)) return false;
      if constexpr (Write) members.back().end = m_used;
      const int next = after('}');
      if (next < 0) return false;
      if (next == 0) break;
    }
    if constexpr (Write) {
      if (!ordered && !order(depth)) return false;
    }
    newline(depth);
    put('}');
    return true;
  }

  // The list at m_p, at depth; itemValue reads each item.
  template <class ItemValue>
  bool list(int depth, ItemValue itemValue) {
    if (depth >= kPlainDepth) return false;
    if (opensEmpty('[', ']')) return true;
    for (bool first = true;; first = false) {
      if (!first) put(',');
      newline(depth + 1);
      if (!itemValue()) return false;
      const int next = after(']');
      if (next < 0) return false;
      if (next == 0) break;
    }
    newline(depth);
    put(']');
    return true;
  }

  // Steps past the bracket open at m_p and writes it; true when close follows at once (and is
  // passed and written too: the value is empty).
  bool opensEmpty(char open, char close) {
    ++m_p;
    blank();
    put(open);
    if (!at(close)) return false;
    ++m_p;
    put(close);
    return true;
  }

  // After a member or an item: 1 when another follows (its comma passed), 0 when close follows
  // (passed), -1 for anything else.
  int after(char close) {
    blank();
    if (at(',')) {
      ++m_p;
      blank();
      return 1;
    }
    if (!at(close)) return -1;
    ++m_p;
    return 0;
  }

  // Puts the members of the object just written at depth in key order; false when it names a
  // key twice. Each member's text stays as written: its indent depends only on its depth.
  bool order(int depth) {
    std::vector<member>& members = m_members[static_cast<std::size_t>(depth)];
    m_sorted = members;
    std::sort(m_sorted.begin(), m_sorted.end(),
              [](const member& a, const member& b) { return keyBefore(a.key, b.key); });
    for (std::size_t i = 1; i < m_sorted.size(); ++i) {
      if (m_sorted[i - 1].key == m_sorted[i].key) return false;
    }
    const std::size_t line = 1 + static_cast<std::size_t>(kIndent * (depth + 1));
    const std::size_t begin = members.front().begin - line;
    m_scratch.assign(m_out, begin, m_used - begin);
    char* w = m_out.data() + begin;
    for (std::size_t i = 0; i < m_sorted.size(); ++i) {
      if (i > 0) *w++ = ',';
      const std::size_t from = m_sorted[i].begin - line - begin;
      const std::size_t size = line + m_sorted[i].end - m_sorted[i].begin;
      std::memcpy(w, m_scratch.data() + from, size);
      w += size;
    }
    return true;
  }

  // Whether keys a and b are the same, their bytes compared a word at a time (the last word
  // overlapping the one before).
  static bool sameKey(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n < sizeof(std::uint64_t)) return a == b;
    auto word = [](std::string_view s, std::size_t at) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + at, sizeof w);
      return w;
    };
    for (std::size_t i = 0; i + sizeof(std::uint64_t) < n; i += sizeof(std::uint64_t)) {
      if (word(a, i) != word(b, i)) return false;
    }
    return word(a, n - sizeof(std::uint64_t)) == word(b, n - sizeof(std::uint64_t));
  }

  // Whether key a sorts before key b, in byte order as std::string compares; keys mostly differ
  // in their first bytes.
  static bool keyBefore(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  // The string at m_p (at its quote), its text that of its bytes; written unless key.
  bool string(std::string_view& text, bool write = true) {
    const char* begin = m_p;
    const char* end = base::PlainJSONTextEnd(m_p + 1, m_end);
    if (end == m_end || *end != '"') return false;
    text = std::string_view(begin + 1, static_cast<std::size_t>(end - begin - 1));
    m_p = end + 1;
    if (write) putAnswer(std::string_view(begin, static_cast<std::size_t>(m_p - begin)));
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(m_end - m_p) < w.size() || std::string_view(m_p, w.size()) != w) {
      return false;
    }
    m_p += w.size();
    put(w);
    return true;
  }

  // The number at m_p, read as base::ReadPlainJSON reads it, and written as JsonRewriter writes
  // it: a whole number as its digits (-0 as 0), a whole double below 2^53 (not 0, whose sign
  // shows) as the integer it is, and any other double by the writer itself.
  bool numberAt(base::JsonNumber& n) {
    const char* begin = m_p;
    if (!base::ReadJSONNumber(m_p, m_end, n)) return false;
    m_p = n.end;
    if constexpr (Write) {
      if (n.kind != base::JsonNumber::kDouble) {
        if (n.kind == base::JsonNumber::kSigned && n.i == 0) {
          put('0');
        } else {
          putAnswer(std::string_view(begin, static_cast<std::size_t>(m_p - begin)));
        }
      } else if (n.d == std::trunc(n.d) && std::fabs(n.d) < kExactWholes && n.d != 0) {
        char* w = room(kWholeDigits);
        m_used += static_cast<std::size_t>(
            std::to_chars(w, w + kWholeDigits, static_cast<std::int64_t>(n.d)).ptr - w);
      } else {
        put(base::WriteJSON(base::Json(n.d)));
      }
    }
    return true;
  }

  bool at(char c) const { return m_p < m_end && *m_p == c; }

  void blank() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }

  // Room for n more bytes of the text written, where they go.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (m_out.size() - m_used < n) [[unlikely]] {
      grow(n);
    }
    return m_out.data() + m_used;
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    m_out.resize(std::max(m_used + n, m_out.size() + kChunk));
  }

  [[gnu::always_inline]] void put(std::string_view text) {
    if constexpr (Write) {
      std::memcpy(room(text.size()), text.data(), text.size());
      m_used += text.size();
    }
  }

  [[gnu::always_inline]] void put(char c) {
    if constexpr (Write) {
      *room(1) = c;
      ++m_used;
    }
  }

  // A piece of the answer: a short one is copied as a whole block when the answer goes on that
  // far, the bytes past the piece written over next.
  [[gnu::always_inline]] void putAnswer(std::string_view piece) {
    if constexpr (Write) {
      if (piece.size() <= kBlock && m_end - piece.data() >= static_cast<std::ptrdiff_t>(kBlock)) {
        std::memcpy(room(kBlock), piece.data(), kBlock);
        m_used += piece.size();
      } else {
        put(piece);
      }
    }
  }

  // A line break and the indent of depth: as many blanks as the deepest indent has are written
  // eight at a time, and those past depth's are written over next.
  [[gnu::always_inline]] void newline(int depth) {
    if constexpr (Write) {
      constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
      char* w = room(1 + kDeepestIndent);
      *w++ = '\n';
      for (std::size_t i = 0; i < kDeepestIndent; i += sizeof kBlanks) {
        std::memcpy(w + i, &kBlanks, sizeof kBlanks);
      }
      m_used += 1 + static_cast<std::size_t>(kIndent * depth);
    }
  }

  const char* m_p;
  const char* m_end;
  std::vector<volume>* m_keep;
  std::string m_out;  // the text written, its first m_used bytes
  std::size_t m_used = 0;
  std::array<std::vector<member>, kPlainDepth> m_members;  // the open objects' members, by depth
  std::vector<member> m_sorted;
  std::string m_scratch;
  std::vector<int> m_guess;  // the field of each member of the item before, by its place
};

// Reads the list answer as plainList does, into list; false when it gives up.
bool readPlainList(std::string_view answer, bool asJSON, volumeList& list) {
  if (!asJSON) return plainList<false>(answer, &list.volumes).read();
  plainList<true> writer(answer, nullptr);
  if (!writer.read()) return false;
  list.json = writer.take();
  return true;
}

}  // namespace

volumeList listVolumes(const velx::api::Client& client, bool asJSON) {
  volumeList list;
  std::optional<base::Json> raw = client.GetReading(kVolumesPath, [&](std::string_view answer) {
    if (readPlainList(answer, asJSON, list)) return true;
    list = volumeList();
    std::optional<base::JsonRewriter> writer;
    if (asJSON) writer.emplace(kPrinted, answer.size());
    listReader reader(asJSON ? nullptr : &list.volumes, writer ? &*writer : nullptr);
    if (!base::ReadPlainJSON(answer, reader)) return false;
    if (writer) list.json = writer->Take();
    return true;
  });
  if (!raw) return list;
  std::vector<volume> volumes = volumesOf(*raw);
  if (asJSON) {
    list.json = base::WriteJSON(*raw, kPrinted);
  } else {
    list.volumes = std::move(volumes);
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
