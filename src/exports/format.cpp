/*
 * Turns the records of an export part (manifest, index lines, checksum lines, key check) into
 * their text and back. Writing assembles compact JSON with objectText and, for the manifest alone,
 * passes the finished text through indented; reading decodes the JSON and pulls typed members out
 * through fields. Embedded JSON takes a second path: embedded scans the original text and cuts the
 * value out of it, because a decode and rewrite could change number texts or member order. That
 * scan does no validation of its own, so ParseJSON has to accept the text first. Hex, base64,
 * block names, line splitting and SHA-256 are small helpers around this, and failures show either
 * as nullopt or as a thrown base::Error.
 */
#include "exports/format.h"

#include <limits>

#include <openssl/evp.h>
#include <re2/re2.h>
#include <sodium.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace velx::exports {
namespace {

using base::Json;
using base::OrderedJson;

// The bytes must be unsigned: with a signed char, a byte from 0x80 up would shift to a negative
// table index. The high half comes first, so 0x2a becomes "2a".
std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// --- JSON texts, already known to be valid, walked without building values. ---

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && isBlank(text[i])) ++i;
  return i;
}

// i stands on a '"'; the position after the closing quote.
std::size_t stringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// i stands on the first character of a value; the position after it.
std::size_t valueEnd(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return stringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Braces and brackets share one counter, which suffices because valid JSON closes them in
    // matching order. Strings are jumped over whole, so a bracket inside one does not count: in
    // [1,{"a":"]"}] the depth goes 1, 2, 1, 0 and the scan ends after the last bracket.
    std::size_t depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = stringEnd(text, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i;
    }
    return i;
  }
  // A number, true, false or null has no end mark of its own, so it runs up to a blank, a comma, a
  // closing bracket or the end of the text.
  while (i < text.size() && !isBlank(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

// The text of the value of key in the object that starts at i (the last one when the key is
// given twice, as the decoder takes it); empty when text[i] is no object or has no such key.
std::string_view memberText(std::string_view text, std::size_t i, std::string_view key) {
  std::string_view found;
  i = skipBlanks(text, i);
  if (i >= text.size() || text[i] != '{') return found;
  i = skipBlanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t nameEnd = stringEnd(text, i);
    std::string_view name = text.substr(i, nameEnd - i);
    // name still carries its two quotes, hence the size plus 2 and the comparison from position 1.
    // This settles names without escapes and avoids a decode for each member.
    bool match = name.size() == key.size() + 2 && name.substr(1, key.size()) == key;
    if (!match && name.find('\\') != std::string_view::npos) {
      match = base::ParseJSON(name).get_ref<const std::string&>() == key;
    }
    i = skipBlanks(text, nameEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipBlanks(text, i + 1);
    std::size_t end = valueEnd(text, i);
    // The scan goes on after a match, so a later duplicate replaces this one. Stopping here would
    // let the cut-out text and the decoded members come from different duplicates.
    if (match) found = text.substr(i, end - i);
    i = skipBlanks(text, end);
    if (i >= text.size() || text[i] != ',') break;
    i = skipBlanks(text, i + 1);
  }
  return found;
}

// The text of doc[outer][inner] as it stands in doc; empty when absent.
std::string embedded(std::string_view doc, std::string_view outer, std::string_view inner) {
  // Both lookups return views into doc, and the copy is made only at the end. An empty view can
  // stand for absent because a JSON value has at least one character.
  std::string_view object = memberText(doc, 0, outer);
  if (object.empty()) return "";
  return std::string(memberText(object, 0, inner));
}

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// A JSON string token written again by the one JSON writer, so whatever escapes the text used,
// the result is valid UTF-8.
std::string rewrittenString(std::string_view token) {
  return base::WriteJSON(base::ParseJSON(token));
}

// A valid JSON text without its blanks, members, their order and number texts as they stand.
// It is never longer than the text but for strings the writer escapes again.
std::string compacted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Strings are handled whole, so blanks inside them survive and only those between tokens are
    // dropped.
    if (text[i] == '"') {
      std::size_t end = stringEnd(text, i);
      out.append(rewrittenString(text.substr(i, end - i)));
      i = end;
    } else {
      if (!isBlank(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

// The members whose values are embedded JSON texts from outside (the volume's control files):
// they stay compact, because indenting a deeply nested value multiplies its size by its depth.
bool embeddedMember(std::string_view key) {
  // Compares raw tokens, quotes included, so a key spelled with escapes does not match.
  // WriteManifest writes these two keys without escapes; a new embedded member needs its key added
  // here to stay compact.
  return key == "\"volume_manifest\"" || key == "\"keycheck\"";
}

// A valid JSON text indented by two spaces per level (empty objects and lists stay {} and []),
// members, their order and number texts as they stand; strings are written again by the one
// JSON writer. The values of embedded members are written compacted instead.
std::string indented(std::string_view text) {
  // One pass with a little state. For {"a":[],"b":1}: the brace sets depth 1 and opened, so "a"
  // starts on a new line with two blanks; the list opens at depth 2 and closes at once, giving [];
  // the comma breaks the line at depth 1; the last brace returns to depth 0 and stands on its own
  // line.
  std::string out;
  std::size_t depth = 0;
  bool opened = false;  // an object or list began and nothing followed yet
  bool compactNext = false;  // the value after this ':' is an embedded member's
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    // The flag is set at the key, so the colon must still pass through the switch to be written as
    // ": ". The next token starts the value, which is consumed whole; no key nested inside it
    // reaches this loop.
    if (compactNext && c != ':') {
      std::size_t end = valueEnd(text, i);
      out.append(compacted(text.substr(i, end - i)));
      i = end;
      compactNext = false;
      continue;
    }
    // The line break after an opening bracket is delayed until something other than a closing one
    // follows, which is what keeps {} and [] together.
    if (opened && c != '}' && c != ']') {
      newline(out, depth);
    }
    // opened has to be cleared for this token, yet the closing case still needs to know whether
    // the container was empty.
    bool wasOpened = opened;
    opened = false;
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        opened = true;
        ++i;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        if (!wasOpened) newline(out, depth);
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline(out, depth);
        ++i;
        break;
      case ':':
        out.append(": ");
        ++i;
        break;
      case '"': {
        std::size_t end = stringEnd(text, i);
        out.append(rewrittenString(text.substr(i, end - i)));
        // The same text can also occur as a plain string value, so it counts as a member name only
        // when the next character that is not blank is a colon.
        compactNext = embeddedMember(text.substr(i, end - i)) &&
                      skipBlanks(text, end) < text.size() && text[skipBlanks(text, end)] == ':';
        i = end;
        break;
      }
      default: {
        std::size_t end = valueEnd(text, i);
        // Copied as it stands, so a number such as 1.0 or one with very many digits is not
        // reshaped by a decoder.
        out.append(text.substr(i, end - i));
        i = end;
      }
    }
  }
  return out;
}

// Builds a compact JSON object member by member.
class objectText {
 public:
  // value is a JSON text.
  void raw(std::string_view key, std::string_view value) {
    // m_text starts as "{", so a length of 1 means there is no member yet and no comma is due. The
    // value is appended unchecked: the caller must pass one complete JSON value.
    m_text.append(m_text.size() > 1 ? "," : "");
    m_text.append(base::WriteJSON(OrderedJson(key))).append(":").append(value);
  }
  template <class T>
  void put(std::string_view key, const T& value) {
    raw(key, base::WriteJSON(OrderedJson(value)));
  }
  template <class T>
  void putUnlessEmpty(std::string_view key, const T& value) {
    // T{} is "" for a text and 0 for a number. Leaving such a member out loses nothing on the way
    // back, because fields reads a missing member as the same empty value.
    if (value != T{}) put(key, value);
  }
  // An embedded JSON text, checked to be one value.
  void embed(std::string_view key, std::string_view json) {
    if (json.empty()) return;
    // The decoded result is dropped; the call is there to throw. Without it a text such as 1,"x":2
    // would slip extra members into the object. The original text is what gets written, so its
    // numbers and member order stay.
    base::ParseJSON(json);
    raw(key, json);
  }
  std::string done() { return m_text + "}"; }

 private:
  std::string m_text = "{";
};

// Reads typed members of a decoded object; where names the object for messages.
class fields {
 public:
  // Only a reference to obj is kept, so the decoded document must outlive this reader.
  fields(const Json& obj, std::string where) : m_obj(obj), m_where(std::move(where)) {}

  std::string text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return "";
    if (!v->is_string()) throw wrongType(key, "a text");
    return v->get<std::string>();
  }
  std::int64_t integer(std::string_view key) const {
    return ranged(key, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max(), "a whole number");
  }
  std::uint32_t u32(std::string_view key) const {
    // The cast cannot lose bits because ranged has already limited the value to 0 through
    // 4294967295.
    return static_cast<std::uint32_t>(
        ranged(key, 0, std::numeric_limits<std::uint32_t>::max(), "a whole number from 0 to 4294967295"));
  }
  // The member as an object or a list; nullptr when null or missing.
  const Json* nested(std::string_view key, bool list) const {
    const Json* v = find(key);
    if (v && (list ? !v->is_array() : !v->is_object())) {
      throw wrongType(key, list ? "a list" : "an object");
    }
    return v;
  }
  // Builds the path shown in messages, such as volume.name or parts[0].n; at the top level the key
  // stands alone.
  std::string where(std::string_view key) const {
    return m_where.empty() ? std::string(key) : m_where + "." + std::string(key);
  }

 private:
  std::int64_t ranged(std::string_view key, std::int64_t min, std::int64_t max,
                      std::string_view want) const {
    const Json* v = find(key);
    if (!v) return 0;
    // Integers above the int64 range are kept unsigned: none fits.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      std::int64_t n = v->get<std::int64_t>();
      if (n >= min && n <= max) return n;
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    // A whole number it is, only not one this field can hold.
    if (v->is_number_integer()) {
      throw base::Errorf("%s is out of range (%s, where %d to %d fit)", where(key),
                         v->dump(), min, max);
    }
    throw wrongType(key, want);
  }
  const Json* find(std::string_view key) const {
    auto it = m_obj.find(key);
    // Null and missing are made equal here, so each getter needs just one test and returns its
    // empty value for both.
    if (it == m_obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Returns the error instead of throwing it, so the throw stands in the caller and the end of
  // that path is visible there.
  base::Error wrongType(std::string_view key, std::string_view want) const {
    return base::Errorf("%s is not %s", where(key), want);
  }
  const Json& m_obj;
  std::string m_where;
};

// Refuses lists and plain values up front, so that a text such as [] is an error and not a record
// in which every member is missing.
Json parseObject(std::string_view text, std::string_view what) {
  Json doc = base::ParseJSON(text);
  if (!doc.is_object()) throw base::Errorf("%s is not a JSON object", what);
  return doc;
}

// The order of the calls is the order of the members in the line. Members written with put appear
// even when empty or 0.
std::string indexEntryText(const IndexEntry& e) {
  objectText o;
  o.put("key", e.Key);
  o.put("block", e.Block);
  o.put("size", e.Size);
  o.putUnlessEmpty("content_encoding", e.ContentEncoding);
  o.putUnlessEmpty("hmac", e.HMAC);
  o.putUnlessEmpty("etag", e.ETag);
  o.put("sha256", e.SHA256);
  o.putUnlessEmpty("inner_encoding", e.InnerEncoding);
  o.putUnlessEmpty("s3backer_filesize", e.S3BackerFilesize);
  o.putUnlessEmpty("s3backer_blocksize", e.S3BackerBlocksize);
  return o.done();
}

}  // namespace

std::string Hex(std::string_view bytes) {
  return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is no digit. Both halves are tested before they are joined, so
    // "2A" gives 2 << 4 | 10 = 42. An empty text yields an empty string, not nullopt.
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the terminating NUL, which sodium_bin2base64 also writes, so the
  // buffer needs that extra byte: 8 bytes take 11 characters plus the NUL, 12 in all.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // An upper bound: each full group of four characters gives three bytes, and the extra 3 cover a
  // partial group. For 11 characters that is 9 bytes of room for 8; n then tells the true length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  // No end pointer and no characters to ignore: anything left unread is a refusal.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    // Decoding may have filled part of the buffer before it failed, and those bytes are wiped
    // before the memory is released.
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::string NewExportID() {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is a failure. It has to come before randombytes_buf.
  if (sodium_init() < 0) throw base::Error("the secure random source is not available");
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  return hexOf(bytes, sizeof bytes);
}

std::string PartDirName(std::string_view volume, std::string_view exportID, int part, int parts) {
  // Part 3 of 12 of volume vol with id 0123456789abcdef gives VELX-EXPORT-vol-01234567-part03of12.
  // The width of 2 is a minimum, so part 100 keeps its three digits; an id shorter than 8
  // characters is used whole.
  return base::Sprintf("VELX-EXPORT-%s-%s-part%02dof%02d", volume, exportID.substr(0, 8), part,
                       parts);
}

bool IsZipPartName(std::string_view fileName) {
  // Static, so the pattern is compiled once, at the first call. The counts accept two or more
  // digits to match what PartDirName prints, and the character set has no slash, so a path does
  // not match.
  static const RE2 kZipPart(R"(VELX-EXPORT-[A-Za-z0-9_.-]+-part[0-9]{2,}of[0-9]{2,}\.zip)");
  return RE2::FullMatch(fileName, kZipPart);
}

// The padding to 8 digits makes the text order of names equal to the numeric order of blocks.
std::string BlockName(std::uint32_t block) { return base::Sprintf("%08x", block); }

std::optional<std::uint32_t> ParseBlockName(std::string_view name) {
  // Eight digits of 4 bits fill the 32 bits exactly, so the shifts below cannot overflow.
  // Upper-case digits are refused, which leaves each number with a single valid name.
  if (name.size() != 8) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      n = n << 4 | static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      n = n << 4 | static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return n;
}

bool Manifest::Packed() const {
  for (const PartInfo& p : Parts) {
    if (p.Container == "zip") return true;
  }
  return false;
}

// The inner objects are finished first and then placed into doc with raw; put would write them as
// quoted strings. Everything stays compact until the last line indents the whole text in one pass,
// so the order of the calls here fixes the order in the file.
std::string WriteManifest(const Manifest& m) {
  objectText volume;
  volume.put("name", m.Volume.Name);
  volume.put("bucket", m.Volume.Bucket);
  volume.put("prefix", m.Volume.Prefix);
  volume.putUnlessEmpty("encrypt_salt_prefix", m.Volume.EncryptSaltPrefix);
  volume.putUnlessEmpty("presentation_type", m.Volume.PresentationType);
  volume.putUnlessEmpty("size_bytes", m.Volume.SizeBytes);
  volume.putUnlessEmpty("device_size_bytes", m.Volume.DeviceSizeBytes);
  volume.embed("volume_manifest", m.Volume.VolumeManifest);

  objectText blocks;
  blocks.put("block_bytes", m.Blocks.BlockBytes);
  blocks.put("size_bytes", m.Blocks.SizeBytes);
  blocks.put("num_blocks", m.Blocks.NumBlocks);
  blocks.put("exported", m.Blocks.Exported);
  blocks.put("bytes", m.Blocks.Bytes);

  const EncryptionInfo& e = m.Encryption;
  objectText encryption;
  encryption.put("scheme", e.Scheme);
  encryption.putUnlessEmpty("cipher", e.Cipher);
  encryption.embed("keycheck", e.KeyCheck);
  encryption.putUnlessEmpty("key_fingerprint", e.KeyFingerprint);
  encryption.putUnlessEmpty("recipient", e.Recipient);
  encryption.putUnlessEmpty("wrapped_key", e.WrappedKey);
  encryption.putUnlessEmpty("salt", e.Salt);

  // Built by hand in the manner of objectText: a length above 1 means an entry is already there.
  // Without parts the text is [], which indented leaves on one line.
  std::string parts = "[";
  for (const PartInfo& p : m.Parts) {
    objectText part;
    part.put("n", p.N);
    part.put("dir", p.Dir);
    part.putUnlessEmpty("container", p.Container);
    part.putUnlessEmpty("file", p.File);
    part.put("blocks", p.Blocks);
    part.put("bytes", p.Bytes);
    part.put("first_block", p.FirstBlock);
    part.put("last_block", p.LastBlock);
    parts.append(parts.size() > 1 ? "," : "").append(part.done());
  }
  parts.append("]");

  objectText doc;
  doc.put("velx_export", m.VelxExport);
  doc.put("export_id", m.ExportID);
  doc.put("created_at", m.CreatedAt);
  doc.put("tool", m.Tool);
  doc.putUnlessEmpty("label", m.Label);
  doc.raw("volume", volume.done());
  doc.raw("blocks", blocks.done());
  doc.raw("encryption", encryption.done());
  doc.raw("parts", parts);
  doc.put("part", m.Part);
  doc.put("skipped_objects", m.SkippedObjects);
  return indented(doc.done()) + "\n";
}

Manifest ParseManifest(std::string_view text) {
  // Decoding comes first because it also proves the text valid, which the later calls of embedded
  // depend on.
  Json doc = parseObject(text, "the manifest");
  fields top(doc, "");
  Manifest m;
  // A missing number reads as 0 and overwrites the default kFormat of the struct, so a file
  // without velx_export does not pass for format 1.
  m.VelxExport = top.integer("velx_export");
  m.ExportID = top.text("export_id");
  m.CreatedAt = top.text("created_at");
  m.Tool = top.text("tool");
  m.Label = top.text("label");
  m.Part = top.integer("part");
  m.SkippedObjects = top.integer("skipped_objects");

  // When the object is null or missing the block is skipped and m.Volume keeps its defaults;
  // blocks, encryption and parts work the same way.
  if (const Json* v = top.nested("volume", false)) {
    fields f(*v, "volume");
    m.Volume.Name = f.text("name");
    m.Volume.Bucket = f.text("bucket");
    m.Volume.Prefix = f.text("prefix");
    m.Volume.EncryptSaltPrefix = f.text("encrypt_salt_prefix");
    m.Volume.PresentationType = f.text("presentation_type");
    m.Volume.SizeBytes = f.integer("size_bytes");
    m.Volume.DeviceSizeBytes = f.integer("device_size_bytes");
    // Cut from the text and not taken from v. Both sides use the last duplicate of a key, so this
    // comes from the same volume object as the members above.
    m.Volume.VolumeManifest = embedded(text, "volume", "volume_manifest");
  }
  if (const Json* v = top.nested("blocks", false)) {
    fields f(*v, "blocks");
    m.Blocks.BlockBytes = f.integer("block_bytes");
    m.Blocks.SizeBytes = f.integer("size_bytes");
    m.Blocks.NumBlocks = f.integer("num_blocks");
    m.Blocks.Exported = f.integer("exported");
    m.Blocks.Bytes = f.integer("bytes");
  }
  if (const Json* v = top.nested("encryption", false)) {
    fields f(*v, "encryption");
    EncryptionInfo& e = m.Encryption;
    e.Scheme = f.text("scheme");
    e.Cipher = f.text("cipher");
    e.KeyFingerprint = f.text("key_fingerprint");
    e.Recipient = f.text("recipient");
    e.WrappedKey = f.text("wrapped_key");
    e.Salt = f.text("salt");
    e.KeyCheck = embedded(text, "encryption", "keycheck");
  }
  if (const Json* list = top.nested("parts", true)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      std::string where = base::Sprintf("parts[%d]", i);
      if (item.is_null()) {
        // A null entry still takes a place in the list, so later parts keep the positions they
        // have in the file.
        m.Parts.emplace_back();
        continue;
      }
      if (!item.is_object()) throw base::Errorf("%s is not an object", where);
      fields f(item, where);
      PartInfo p;
      p.N = f.integer("n");
      p.Dir = f.text("dir");
      p.Container = f.text("container");
      p.File = f.text("file");
      p.Blocks = f.integer("blocks");
      p.Bytes = f.integer("bytes");
      p.FirstBlock = f.u32("first_block");
      p.LastBlock = f.u32("last_block");
      m.Parts.push_back(std::move(p));
    }
  }
  return m;
}

std::string WriteIndexEntry(const IndexEntry& entry) { return indexEntryText(entry) + "\n"; }

KeyCheck ParseKeyCheck(std::string_view text) {
  Json doc = parseObject(text, "the key check");
  fields f(doc, "");
  KeyCheck k;
  k.V = f.integer("v");
  k.Salt = f.text("salt");
  k.Verifier = f.text("verifier");
  return k;
}

IndexEntry ParseIndexEntry(std::string_view line) {
  Json doc = parseObject(line, "the record");
  fields f(doc, "");
  IndexEntry e;
  e.Key = f.text("key");
  e.Block = f.u32("block");
  e.Size = f.integer("size");
  e.ContentEncoding = f.text("content_encoding");
  e.HMAC = f.text("hmac");
  e.ETag = f.text("etag");
  e.SHA256 = f.text("sha256");
  e.InnerEncoding = f.text("inner_encoding");
  e.S3BackerFilesize = f.integer("s3backer_filesize");
  e.S3BackerBlocksize = f.integer("s3backer_blocksize");
  return e;
}

bool KeyAgrees(const IndexEntry& entry) {
  // Key and Block are decoded independently, so a record can contradict itself. A key that is no
  // block name counts as disagreement: "0000002A" fails for block 42 because of its upper-case
  // digit.
  std::optional<std::uint32_t> n = ParseBlockName(entry.Key);
  return n && *n == entry.Block;
}

std::string WriteSums(const std::map<std::string, std::string>& sums) {
  std::string out;
  for (const auto& [path, digest] : sums) out.append(base::Sprintf("%s  %s\n", digest, path));
  return out;
}

std::optional<SumsLine> ParseSumsLine(std::string_view line) {
  constexpr std::size_t kDigestLen = 64;
  std::size_t blanks = line.find("  ");
  // The first pair of blanks decides, so an earlier pair or a digest of another length is refused,
  // while further pairs may occur inside the path. Only the position is tested, not whether the 64
  // characters are hex digits.
  if (blanks != kDigestLen) return std::nullopt;
  std::string_view path = line.substr(kDigestLen + 2);
  if (path.starts_with('*')) path.remove_prefix(1);
  return SumsLine{base::ToLower(line.substr(0, kDigestLen)), std::string(path)};
}

void ReadLines(Reader& in, std::size_t maxLine,
               const std::function<void(std::size_t number, std::string_view line)>& line) {
  // Holds the start of a line whose end has not been read yet. buf is overwritten by the next
  // Read, so the rest of each chunk must be copied here.
  std::string pending;
  std::size_t number = 0;
  char buf[64 << 10];
  auto emit = [&](std::string_view text) {
    // Done on the joined line, because the "\r" may end one chunk and the "\n" begin the next.
    if (text.ends_with('\r')) text.remove_suffix(1);
    line(++number, text);
  };
  for (;;) {
    std::size_t n = in.Read(buf, sizeof buf);
    if (n == 0) break;
    std::string_view chunk(buf, n);
    const auto tooLong = [&] {
      // number counts the lines already passed on, so the one being read is number + 1.
      return LineTooLong(base::Sprintf("line %d: longer than %d bytes", number + 1, maxLine));
    };
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      // Tested before appending, so pending never grows past maxLine. The "\r" is still part of
      // the line at this point and counts towards the limit.
      if (pending.size() + nl > maxLine) throw tooLong();
      pending.append(chunk.substr(0, nl));
      // The callback gets a view into pending, which is cleared right after; a caller that keeps
      // the line must copy it.
      emit(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    // The unfinished rest is measured as well, so a stream without any "\n" fails soon after the
    // limit instead of being collected whole.
    if (pending.size() + chunk.size() > maxLine) throw tooLong();
    pending.append(chunk);
  }
  // A stream ending in "\n" leaves nothing pending and gives no extra empty line, while empty
  // lines further up are passed on and counted.
  if (!pending.empty()) emit(pending);
}

std::string SHA256Hex(std::string_view bytes) {
  SHA256Stream s;
  s.Update(bytes);
  return s.Hex();
}

SHA256Stream::SHA256Stream() : m_ctx(EVP_MD_CTX_new()) {
  // The header keeps the context as a void pointer, so including it does not pull in OpenSSL; the
  // methods cast it back.
  auto* ctx = static_cast<EVP_MD_CTX*>(m_ctx);
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here. EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(ctx);
    throw base::Error("SHA-256 is not available");
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void SHA256Stream::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), bytes.data(), bytes.size());
}

std::string SHA256Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the running hash, so neither Update nor a second Hex may follow on this
  // object. It sets n to the digest length, 32 bytes for SHA-256, which hexOf turns into 64
  // digits.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &n);
  return hexOf(digest, n);
}

}  // namespace velx::exports
