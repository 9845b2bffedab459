// Redaction of the texts that leave the agent in a diagnostics report, in two layers: redact
// removes secrets and personal data by fixed patterns; a nameRedactor then replaces paths inside
// volumes and personal folders and every known volume, appliance and mount name by a neutral
// name ("volume-1", "volume-2", ...).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>



namespace velx::agent {

// Masks the passwords of addresses (as history.log does), then applies the fixed patterns in
// order, each to the result of the one before: PEM private keys, other PEM blocks, bearer
// tokens, enrolment codes and long appliance names, secrets written as name=value or
// name: value (also with the name JSON-quoted or ending a longer identifier, and CHAP secrets
// of appliance logs), base64 keys of 32 bytes, recovery keys, runs of 32 or more hex digits,
// e-mail addresses and the user part of home-folder paths. Works on bytes: an invalid UTF-8 byte
// counts as one character that is neither white space nor a word character. Linear in the
// text's length; never fails.
std::string redact(std::string_view text);

// Replaces kept names by their neutral names; copyable, immutable, safe for many threads.
class nameRedactor {
 public:
  // A redactor without names: apply only replaces paths.
  nameRedactor();

  // The two path patterns, then (when any name was kept) two passes that replace each kept name
  // standing between characters other than ASCII letters, digits and underscores, in any letter
  // case. Invalid UTF-8 in text comes back as U+FFFD.
  std::string apply(std::string_view text) const;

 private:
  friend nameRedactor newNameRedactor(const std::vector<std::string>& texts);

  // The replacement of a name as it stood in a text: the kept name's exactly as written, else
  // that of the first alternative equal to it ignoring case; nullptr when none is.
  const std::string* replacementOf(std::string_view name) const;

  // The compiled name pattern and its alternatives as a set, or none when no name was kept.
  struct Patterns;
  std::shared_ptr<const Patterns> rx;
  // Kept name, exactly as kept, to its replacement.
  std::map<std::string, std::string, std::less<>> names;
  // The replacement of each alternative, in pattern order.
  std::vector<std::string> byAlternative;
};

// A redactor for the given texts: each is trimmed and loses a leading "velx-"; texts shorter
// than 2 bytes, the product word "velx" in any case and repeats are skipped; the k-th kept text
// becomes "volume-k".
nameRedactor newNameRedactor(const std::vector<std::string>& texts);

}  // namespace velx::agent
