/*
 * Holds test state that undoes itself: TempDir deletes its folder on destruction, and ScopedEnv
 * restores each variable it changed. An empty path marks a TempDir that owns nothing, which lets a
 * move hand the folder over without a second removal.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace velx::testing {

namespace {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/velx-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw SystemError("making a temporary folder in " + templ);
  m_path = buf.data();
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) {
  // A moved-from string has no guaranteed content; were the path still there, other's destructor
  // would delete the folder now owned here.
  other.m_path.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    m_path = std::move(other.m_path);
    other.m_path.clear();
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (m_path.empty()) return;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // in a noexcept function.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
  m_path.clear();
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw SystemError("creating " + path);
  size_t done = 0;
  // write may take fewer bytes than asked, so each round continues at done. Empty text skips the
  // loop and leaves an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close so that errno still comes from the write.
      auto e = SystemError("writing " + path);
      ::close(fd);
      throw e;
    }
    done += static_cast<size_t>(n);
  }
  // The mode of an existing file and the umask do not decide the result.
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadFile(const std::string& path) { return base::ReadFile(path); }

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : m_saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::Remember(const std::string& name) {
  // Only the value before the first change counts: after Set to "1" and then "2", the destructor
  // puts back what stood before "1".
  if (m_saved.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt records a variable that was absent, which the destructor unsets; an empty string is a
  // value and is set again.
  m_saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

}  // namespace velx::testing
