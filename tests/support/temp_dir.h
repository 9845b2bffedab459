// Temporary folders and environment changes that end with the test.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velx::testing {

// A fresh 0700 folder under $TMPDIR (or /tmp), removed with everything in it when the object
// goes away, whether the test passed or failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  void Remove() noexcept;
  std::string m_path;
};

// Writes text to a file (created or truncated) with the given mode; throws on failure.
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0600);
// The whole content of a file (base::ReadFile); throws when it cannot be read.
std::string ReadFile(const std::string& path);

// Sets and unsets environment variables of this process for a scope; the destructor puts back
// the values (or absence) seen before the first change of each name. setenv is not thread-safe:
// change the environment before starting threads.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(const std::string& name, const std::string& value);
  ScopedEnv& Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace velx::testing
