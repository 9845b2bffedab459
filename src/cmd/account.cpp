// The `account` family: a summary of the signed-in account, closing it (its data kept behind a
// one-time recovery key, or deleted) and reclaiming a closed account's storage into this, still
// empty, one. The control plane decides and counts; after a closure this computer forgets the
// run's saved token. The recovery key is never stored here.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/auth.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

// Each leaf built here hands its flags, when it runs, to a run function that takes the client,
// makes one control-plane call and prints the answer through the run's printer. The flag checks of
// close and reclaim stand between taking the client and the call, so a refused flag ends the run
// with nothing sent. After the call, both pick their wording from the answer itself: whether it
// carries a recovery key and whether it lists volumes. CloseOptions carries the flags of close
// from the parser's callback to runAccountClose.
struct CloseOptions {
  std::string mode;
  std::string confirmEmail;
  bool storageGone = false;
};

void runAccountShow(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const base::Json answer = client->Get("/v1/account");
  // The four keys named come first in the record. The whole answer goes along too, because json
  // output prints it unchanged.
  printerOf(a).PrintKV(kvFromMap(asMap(answer), {"email", "tenant", "volumes", "bytes"}), answer);
}

// The order is fixed: check the flags, close the account, forget the token, then print. If the
// Post throws, forgetToken is not reached and the saved token stays usable for another try.
void runAccountClose(app& a, const CloseOptions& opts) {
  std::shared_ptr<velx::api::Client> client = a.api();
  // The flag's default is empty, so leaving out --mode is refused here too: no closing mode is
  // assumed.
  if (opts.mode != "preserve" && opts.mode != "delete") {
    throw exitError(2, "--mode must be preserve or delete");
  }
  // Tested apart from checkEmail so that a missing flag gets a message naming the flag.
  if (opts.confirmEmail.empty()) {
    throw exitError(2, "--confirm-email <the account's email> is required");
  }
  checkEmail(opts.confirmEmail);
  const base::Json answer =
      client->Post("/v1/account/close", base::Json{{"mode", opts.mode},
                                                   {"confirm_email", opts.confirmEmail},
                                                   {"storage_gone", opts.storageGone}});
  // The account is gone whatever happens here: a profile that cannot be updated only keeps a
  // token that no longer works.
  try {
    // This runs before any output, so a failure while printing cannot leave the token saved. Its
    // own errors are swallowed because the answer may hold a recovery key that still has to be
    // printed below.
    forgetToken(a.resolve().Name);
  } catch (const std::exception&) {
  }

  const output::Printer& printer = printerOf(a);
  const std::string key = displayText(answer, "recovery_key");
  // The key in the answer, not opts.mode, selects this branch. It writes its own messages and
  // returns, so the general done message below is not printed as well.
  if (!key.empty() && printer.Format == output::kTable) {
    const std::vector<std::string> volumes = listTexts(answer, "volumes");
    if (volumes.empty()) {
      printer.Notice("account closed; data preserved.");
    } else {
      printer.Notice(
          "account closed; data preserved. Volumes kept as deleted volumes, ready to restore "
          "after `velx account reclaim`: %s",
          base::Join(volumes, ", "));
    }
    printer.Notice("RECOVERY KEY (shown once, keep it safe):");
    // The label above is a notice, which --quiet drops; the key goes out through PrintText as
    // output in its own right.
    printer.PrintText(key);
    return;
  }
  // Reached in plain and json format, and in table format when there is no key, as in "account
  // closed (delete)". In json the printed answer already contains the key, which is why the line
  // below adds it for plain alone.
  printer.Done(answer, "account closed (%s)", opts.mode);
  // The control plane shows the key once: plain output must not lose it.
  if (!key.empty() && printer.Format == output::kPlain) printer.PrintText(key);
}

void runAccountReclaim(app& a, const std::string& given) {
  std::shared_ptr<velx::api::Client> client = a.api();
  if (given.empty()) throw exitError(2, "--key <the recovery key> is required");
  // The normalised key, not the text as typed, goes into the request.
  const std::string key = normaliseRecoveryKey(given);
  const base::Json answer = client->Post("/v1/account/reclaim", base::Json{{"recovery_key", key}});

  const output::Printer& printer = printerOf(a);
  // By now the reclaim has succeeded. Warnings are shown ahead of the result, one notice each, and
  // do not change the outcome.
  for (const std::string& warning : listTexts(answer, "warnings")) {
    printer.Notice("warning: %s -- run `velx volume rediscover` once the storage answers", warning);
  }
  const std::string bucket = displayText(answer, "bucket");
  const std::string email = displayText(answer, "email");
  const std::vector<std::string> volumes = listTexts(answer, "volumes");
  // An empty list is still a success: the storage is attached, but there is nothing to restore by
  // id, so the advice differs. Without the return, a second message would follow about 0 volumes
  // with empty brackets.
  if (volumes.empty()) {
    printer.Done(answer,
                 "storage %s is attached to %s again, with every retained version, but it "
                 "describes no volumes. If you created volumes before, create one with the name "
                 "and type it had and a size no smaller than it was; the appliance mounts what "
                 "it finds rather than formatting it",
                 bucket, email);
    return;
  }
  // With volumes "db" and "web" the message says "2 volume(s)" and "(db, web)". The arguments must
  // keep the order of the placeholders: bucket, email, count, names.
  printer.Done(answer,
               "storage %s is attached to %s again, with every retained version. %d volume(s) "
               "are listed under `velx volume deleted list` (%s): `velx volume deleted restore "
               "<id>` the ones you want, then `velx appliance deploy <volume> --rebuild` for "
               "each; an encrypted volume needs the key file from the computer that ran it",
               bucket, email, volumes.size(), base::Join(volumes, ", "));
}

}  // namespace

// The callbacks capture a by reference, so the app must outlive the command tree returned here.
std::unique_ptr<cli::Command> newAccountCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "account", "Your account: summary, closing it, reclaiming a closed one's data");

  group->AddCommand(leafCommand("show",
                                "Summarise the account: volumes, data held, what closing would do",
                                "  velx account show\n  velx account show -o json", cli::NoArgs(),
                                [&a](cli::Command&, const cli::Args&) { runAccountShow(a); }));

  auto close = leafCommand(
      "close", "Close the account: keep the data behind a recovery key, or delete everything",
      "  velx account close --mode preserve --confirm-email you@example.com\n"
      "  velx account close --mode delete --confirm-email you@example.com",
      cli::NoArgs(), [&a](cli::Command& c, const cli::Args&) {
        // The braces fill CloseOptions by position, so this order must match its fields. The names
        // read here must also match the flags registered below.
        runAccountClose(
            a, {c.GetString("mode"), c.GetString("confirm-email"), c.GetBool("storage-gone")});
      });
  close->long_help =
      "--mode preserve keeps every volume's data and prints a recovery key\n"
      "that can claim it later; --mode delete destroys it all. Both need the\n"
      "account's email typed back with --confirm-email; there is no --yes for\n"
      "this one.";
  // Help text and flags are set while this function still owns the command; AddCommand then takes
  // it over and close is left empty.
  cli::FlagSet& closeFlags = close->Flags();
  closeFlags.String("mode", cli::kNoShorthand, "", "preserve or delete (required)");
  closeFlags.String("confirm-email", cli::kNoShorthand, "",
                    "type the account's email to confirm (required)");
  closeFlags.Bool("storage-gone", cli::kNoShorthand, false,
                  "the hub no longer exists; skip hub-side cleanup");
  group->AddCommand(std::move(close));

  auto reclaim = leafCommand(
      "reclaim", "Attach the storage of a closed account to this one, with its recovery key",
      "  velx account reclaim --key XXXXX-XXXXX-XXXXX-XXXXX-XXXXX", cli::NoArgs(),
      [&a](cli::Command& c, const cli::Args&) { runAccountReclaim(a, c.GetString("key")); });
  reclaim->long_help =
      "The key is the one printed by \"account close --mode preserve\" (or shown\n"
      "by the dashboard). The account this token belongs to must have nothing\n"
      "of its own yet -- no storage, volumes, stores or appliances -- because\n"
      "its empty tenant is replaced by the preserved one. The key is spent on\n"
      "success; a refusal does not spend it.";
  reclaim->Flags().String("key", cli::kNoShorthand, "", "the recovery key (required)");
  group->AddCommand(std::move(reclaim));
  return group;
}

}  // namespace velx::cmd
