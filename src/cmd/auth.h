// The `auth` family: signs the command line in to a control plane and out again. `login` saves
// an API token once the control plane accepted it; `enroll` trades a one-time enrolment code
// (or an enrol link holding one) for a fresh command-line token; `enroll-code` mints such a
// code for another computer; `logout` forgets (and with --expire revokes) the saved token;
// `whoami` shows who the token acts as; `password` changes the account password.
//
// The sign-in is written into the profiles file under its lock (config::Update), and only once
// the control plane has accepted the token or the code: a refusal leaves the file as it was.
// The token itself goes to the OS credential store, never into the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cmd/app.h"

namespace velx::cmd {

// What an argument of `auth enroll` holds; an empty code means it is no enrolment code or link.
struct EnrolLinkParts {
  std::string code;
  std::string apiBase;
  std::string fingerprint;
};

// An enrol link of either edition's scheme whose host is exactly "enroll" gives the first
// values of its query keys "code", "api" and "ca"; any other text that is at least 12
// characters long and begins with "velx-" is a bare code. Blanks around text are ignored.
EnrolLinkParts parseEnrolLink(std::string_view text);

// Who a whoami answer names: its e-mail, and the operator flag when "is_admin" is a boolean.
struct Identity {
  std::string email;
  std::optional<bool> isOperator;
};
Identity whoamiIdentity(const base::Json& answer);

struct LoginOptions {
  std::string token;    // --token; empty: asked at a terminal, else a line of standard input
  std::string api;      // --api
  std::string profile;  // --profile
  std::string caCert;   // --ca-cert
  bool insecure = false;
};

struct EnrollOptions {
  std::string argument;  // the code or link
  std::string api;       // --api
  std::string profile;   // --profile
  std::string caCert;    // --ca-cert
  std::string caFingerprint;
};

struct LogoutOptions {
  bool purge = false;
  bool expire = false;
};

struct PasswordOptions {
  std::string currentFile;
  std::string newFile;
};

// Clears the token of the saved profile name (its credential-store entry goes; every other field
// stays) under the profiles file's lock; nothing is written when the file has no such profile or
// it holds no token. File and store errors pass through.
void forgetToken(const std::string& name);

// Refusals before anything is read from the profiles file: exit 2 for no token and for an
// unreadable terminal. Then exit 2 for a bad --api, the hosted service's address in the
// self-hosted edition and a control plane of the other edition; a refused whoami is "login
// failed: <cause>" with the cause's exit code.
void runLogin(app& a, const LoginOptions& opts);
// Exit 2 for an argument that is no code or link and for a bad address; the authority's fetch
// and pin errors; "enrolment failed: <cause>" (with the trust advice for a certificate nothing
// trusts); "the server returned no CLI token".
void runEnroll(app& a, const EnrollOptions& opts);
void runEnrollCode(app& a, const std::string& label);
// Without --expire no request is made, so it works offline.
void runLogout(app& a, const LogoutOptions& opts);
void runWhoami(app& a);
void runPassword(app& a, const PasswordOptions& opts);

}  // namespace velx::cmd
