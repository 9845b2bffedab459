// The installed program: where it lies, how it was installed, whether its folder can be
// written, which other copies lie on PATH, and swapping a new program in for it.
//
// Files beside the program: ".velx.new" (the new program while it is put in place), the
// program's name with ".old" appended (the replaced program, removed by the next start) and
// ".velx.probe" (the writability probe, removed at once).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velx::update {

inline constexpr std::string_view kNewName = ".velx.new";
inline constexpr std::string_view kProbeName = ".velx.probe";
inline constexpr std::string_view kOldSuffix = ".old";

// How the program was installed. The names and advice texts are the same in both editions.
struct Channel {
  std::string Name;  // "standalone", "scoop", "homebrew" or "Vellumix app"

  // The command that updates (removes) the program for its channel; "" for "standalone".
  std::string UpdateAdvice() const;
  std::string UninstallAdvice() const;
};

// By the path, "\" read as "/": "/Vellumix.app/Contents/" is the app, "/Cellar/velx/" or
// "/homebrew/Cellar/" Homebrew, "/scoop/apps/velx/" in any letter case Scoop, else standalone.
Channel DetectChannel(std::string_view programPath);

// The running program's path with links resolved (the unresolved path when resolving fails).
// Throws base::Error when the system cannot tell it.
std::filesystem::path ExePath();

// Removes the running program's ".old" file; every error is ignored.
void CleanupOld();

// Creates and removes ".velx.probe" beside the program. Throws base::Error "cannot replace %s:
// %s is not writable by you (run: sudo velx update)" (program, folder) for a permission
// refusal, else "cannot replace %s: %v" with the cause (a leftover probe: "file exists").
void CheckWritable(const std::filesystem::path& exe);

// The other copies of the program (edition::ExeName()) on PATH, in PATH order, links resolved,
// each once and never exe itself.
std::vector<std::string> OthersOnPath(const std::filesystem::path& exe);

// Moves one file to another name, throwing base::Error "rename <from> <to>: <reason>".
using Renamer =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void osRename(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts program in place of exe: writes ".velx.new" (a leftover one is removed first; created
// exclusively, not through a link, mode 0755, flushed to disk), removes an earlier ".old",
// renames exe to its ".old" name and ".velx.new" to exe. A failed write throws "cannot write
// into %s (try with sudo, or see `velx update --help` for the package-manager path): %w"; a
// failed first rename removes ".velx.new" and throws its error; a failed second rename puts
// the old program back and throws its error.
void Replace(const std::filesystem::path& exe, std::string_view program,
             const Renamer& rename = osRename);

}  // namespace velx::update
