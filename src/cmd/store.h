// The store family: S3 buckets of the customer's own that volumes created with --store keep
// their data in. The bucket's keys come from flags or the environment for the one request
// that needs them and are written nowhere.
#pragma once

#include <string>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

// The bucket flags of one command.
struct storeFlags {
  std::string name;
  std::string provider;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access;
  std::string secret;
  bool noTLSVerify = false;

  // Registers the flags on c (--name first, and only when withName is set).
  void bind(cli::Command& c, bool withName);
  // The request body; an empty key falls back to VELX_STORE_ACCESS_KEY / VELX_STORE_SECRET_KEY.
  base::Json body() const;
};

// Prints a probe answer: its state, one line per check and its features (JSON as it came).
void printProbe(app& a, const base::Json& answer);

}  // namespace velx::cmd
