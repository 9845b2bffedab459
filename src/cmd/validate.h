// Checks of names, identifiers, times, labels, addresses and store settings that the command
// families make on this computer before anything is sent to the control plane, and the
// normalisers that turn what the user typed into the control plane's form.
//
// Every refusal is an exitError of code 2 whose message names the flag or argument as typed
// and quotes the value. None of the messages holds a usage phrase, so none gets the --help
// hint. The functions keep no state; their patterns are compiled once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace velx::cmd {

// An error that ends the process with its own exit code; its text is msg, the whole message.
class exitError : public base::Error {
 public:
  exitError(int code, std::string msg);

  int code;
  std::string msg;
};

// what is a flag or a noun ("--as", "--name", "view name", "volume name").
void checkName(std::string_view what, std::string_view value);
// The value of --name when promoting: it must begin with a letter or digit.
void checkPromoteName(std::string_view value);
// The value of --names: comma-separated volume names; empty pieces are skipped and blanks
// around the names trimmed.
void checkCleanupNames(std::string_view value);
// what is the command path ("velx store show") or a noun ("export id"); the id is 1 to 18
// digits without a leading zero.
void checkID(std::string_view what, std::string_view value);
// A UTC time (optionally with a fraction of seconds) or an offset back from now (90s, 45m).
void checkTimestamp(std::string_view value);
// The value of --since: an offset, or a text that begins like a date followed by T.
void checkSince(std::string_view value);
// The value of --label; the empty label passes.
void checkLabel(std::string_view value);
void checkRetentionDays(std::int64_t days);
// A retention policy: six comma-separated numbers.
void checkPolicy(std::string_view value);
void checkEmail(std::string_view value);
// The value of --address: a host name or an IP address.
void checkHostAddress(std::string_view value);
// The value of --provider: "aws", "minio" or "other", letter case counting.
void checkProvider(std::string_view value);
// The settings of a customer-owned S3 store, checked in order; the first failure refuses.
void checkStore(std::string_view name, std::string_view provider, std::string_view endpoint,
                std::string_view bucket, bool nameRequired, std::string_view region);

// The value of --encryption: "" for none, or "customer".
std::string parseEncryption(std::string_view value);
// The value of --os: "windows", "macos" or "linux"; the empty value gives this computer's word
// (the system the program runs on: "linux" for this build).
std::string hostOS(std::string_view value);
// The value of --type: one of "nfs", "smb", "iscsi", "none", "nfs+smb".
std::string checkPresentation(std::string_view value);
// An http or https address with a host and no user part, in its standard form without
// trailing slashes. name is how the message names the value ("--api", "--endpoint", ...).
std::string checkURL(std::string_view name, std::string_view value);
// The value of --key: the account's recovery key, 25 characters, upper case, no hyphens.
std::string normaliseRecoveryKey(std::string_view value);
// text escaped to stand as one segment of a URL path. Never refuses.
std::string seg(std::string_view text);

// Patterns of other command families, compiled with the ones above: a size with an optional
// unit (two groups: the number, the unit), an operator's user name, a medium key, the shape of
// an e-mail address (checkEmail's).
const re2::RE2& sizePattern();
const re2::RE2& userNamePattern();
const re2::RE2& mediumKeyPattern();
const re2::RE2& emailPattern();

}  // namespace velx::cmd
