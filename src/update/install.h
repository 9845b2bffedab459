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
void osRename(const std::filesystem::path& from, const std::filesystem::path& to);

// The steps of Replace, in their order. CopyOld runs only when LinkOld failed.
enum class ReplaceStep { WriteNew, RemoveOld, LinkOld, CopyOld, Swap, Done };
// Called before each step (and at Done, after the last); what it throws counts as the step's
// failure. Tests stop an update there.
using ReplaceHook = std::function<void(ReplaceStep)>;

// Puts program in place of exe so that a program is at exe at every moment, whenever the
// update is stopped: writes ".velx.new" (a leftover one is removed first; created exclusively,
// not through a link, mode 0755, flushed to disk), removes an earlier ".old", keeps the old
// program under its ".old" name as a second link to the same file (a copy where the file
// system has no links), then renames ".velx.new" over exe in one step. A failed write throws
// "cannot write into %s (try with sudo, or see `velx update --help` for the package-manager
// path): %w"; when the old program can be neither linked nor copied, ".velx.new" is removed
// and "cannot keep the old program as %s: %w" is thrown; a failed final rename leaves exe as it
// was, ".velx.new" and the ".old" name (removed by the next start) beside it, and throws its
// error.
void Replace(const std::filesystem::path& exe, std::string_view program,
             const ReplaceHook& before = {});

}  // namespace velx::update
