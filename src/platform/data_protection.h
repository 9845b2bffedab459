// Per-user data protection: bytes sealed so that only the same user on the same computer can
// read them back, for secrets kept in files of the user's own folders.
//
// Windows has a facility for this (the data-protection API in the current user's scope). Linux
// has none for a user's own files: there the protection is the file's owner-only mode (0600 in a
// 0700 folder), which callers set, and Protect and Unprotect hand the bytes back unchanged, so
// the secret lies in the file in clear behind its modes. Callers go through this interface all
// the same, so a build with a real facility seals the bytes without changing them.
#pragma once

#include <string>
#include <string_view>

namespace velx::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  virtual std::string Protect(std::string_view plain) const = 0;
  // Throws base::Error when the bytes were not sealed for this user on this computer or are
  // damaged; the message never quotes them.
  virtual std::string Unprotect(std::string_view sealed) const = 0;
};

// The current user's data protection; lives as long as the program.
const DataProtection& UserDataProtection();

}  // namespace velx::platform
