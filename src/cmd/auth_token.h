// The `auth token` group: the API tokens of the signed-in user's tenant on the control plane.
// `create` mints a token for the same user (its secret is shown once), `list` shows the tokens
// with their state, `revoke` stops one, `remove` deletes the row of one that no longer works and
// `prune` deletes every such row. Nothing is written on this computer.
//
// tokenState and parseExpiry are shared rules: the operator's token listing shows states the
// same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

// A token record's state word: the record's own "state" when it gives one, else "revoked" when
// "revoked_at" is present and not null (an empty text counts), else "active".
std::string tokenState(const base::Json& record);

// What --expires asks for, in days: -1 when empty (the control plane's default), 0 for "0",
// "none" or "never" (any letter case), else a whole number above 0 optionally followed by d, w
// (7), m (30) or y (365). Anything else, a count or lifetime beyond 64 bits included, is an
// exitError of code 2.
std::int64_t parseExpiry(std::string_view text);

struct TokenCreateOptions {
  std::string label;
  std::string expires;
};

struct TokenRemoveOptions {
  std::string id;
  bool force = false;
};

void runTokenCreate(app& a, const TokenCreateOptions& opts);
void runTokenList(app& a);
// Refuses (exit 2) to revoke the token this computer's run is using, when the control plane
// says which one that is.
void runTokenRevoke(app& a, const std::string& id);
void runTokenRemove(app& a, const TokenRemoveOptions& opts);
void runTokenPrune(app& a);

// The group, the last member of `auth`.
std::unique_ptr<cli::Command> newAuthTokenCmd(app& a);

}  // namespace velx::cmd
