// Volume key files: one small file per volume whose data is encrypted with a key only its
// customer holds, in the user's key folder (edition::KeyDir()). The command line and the desktop
// app use the same folder and names. Whether a file holds the volume's key is told by the control
// plane's key check (keycheck::Matches); the key itself never leaves this computer and never
// appears in a log line, an error or a report. The check before a deploy or move, key.status and
// key.put are the volumes' (VolumesServices::keyNeeded, keyStatus, keyPut).
//
// A key file holds the key as one line of at most 4096 bytes, blanks at both ends removed, with no
// final newline, mode 0600, written whole under a temporary name and renamed into place. It is
// read only when it is a regular file, opened without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/server/logger.h"
#include "agent/server/rpc.h"
#include "base/json.h"
#include "keycheck/keyfile.h"

namespace velx::agent {

struct Session;

// The key files themselves (names, reading, writing, setting aside) are keycheck's, shared with
// the command line.
using keycheck::keyFilePath;
using keycheck::tildePath;

// The volume's name in messages: the file name without a final ".key", then without a leading
// "velx-".
std::string keyDisplayName(std::string_view file);

// GET /v1/volumes/<id>/key-check through the sign-in's client: {present, salt, verifier,
// fingerprint}, an answer that is not an object as an empty object. A failure is thrown.
base::Json keyCheckFor(const Session& s, std::int64_t volumeID);

enum class KeyVerdict { no, yes, cannotTell };

// What the key check says of the key bytes: cannot tell without a check (null) or when its
// `present` is not true; otherwise whether keycheck::Matches the check's salt and verifier.
KeyVerdict keyMatchesCheck(std::string_view key, const base::Json& check);

// Only in the self-hosted edition: the key file of that name in the folder where earlier builds
// kept keys, copied unchanged to target when the volume's key check says it is the key. The bytes
// copied, or nothing when any step fails (the old file then stays where it is).
std::optional<std::string> legacyKeyFile(const Session& s, std::int64_t volumeID,
                                         std::string_view name,
                                         const std::filesystem::path& target);

// -32003 for a key file that is not the volume's key: "the key on this computer is not the key
// <name> was created with", the fingerprint when there is one, and the advice; data {volume_id,
// file, path, wrong_key: true, fingerprint}. The one wording, for every caller that refuses a key.
RPCError keyRefusedError(std::int64_t volumeID, std::string_view displayName, std::string_view file,
                         const std::filesystem::path& path, std::string_view fingerprint);

// The check of VolumesServices::keyNeeded; a key file carried over from the old folder is logged
// to log.
void keyNeededFor(const Logger& log, const Session& s, std::int64_t volumeID,
                  const base::Json& appliance, bool moving);

}  // namespace velx::agent
