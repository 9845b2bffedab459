// The running program: its own file, and its end.
#pragma once

#include <filesystem>
#include <string>

namespace velx::platform {

// The absolute path of the running program, links resolved (/proc/self/exe). Throws
// base::Error when the system cannot tell it.
std::filesystem::path SelfPath();

// The folder of SelfPath(); empty when the system cannot tell it.
std::filesystem::path SelfDir();

// The program path the process was started with (its first argument) as it was given, links
// not resolved; empty when there was none.
std::string InvocationPath();

// Ends the process with code, for a program whose main has nothing left to do: the standard
// streams are flushed and the process ends without the teardown of an exit, whose destructors
// of static objects and libraries' exit handlers (OpenSSL's tables, for one) only free what the
// system frees anyway. A build with the address sanitizer checks for leaks first, as its exit
// would.
[[noreturn]] void EndProcess(int code);

}  // namespace velx::platform
