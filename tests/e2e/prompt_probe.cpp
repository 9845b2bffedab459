// velx's root with a "probe" group of test commands that reach the prompts and the control-plane
// client, for process tests at a pseudo-terminal, a pipe or /dev/null. Built once per edition.
//
//   probe confirm [question]  asks; prints "agreed", then what is left unread of standard input
//                             when that is no terminal
//   probe password [--twice]  reads a password; prints its length, never the password
//   probe api                 makes the control-plane client
//   probe account             GETs /v1/account with the client (no token needed); prints
//                             "reached", or fails through untrustedHint
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/root.h"
#include "cmd/trust.h"

namespace {

using velx::cli::Args;
using velx::cli::Command;
using velx::cmd::app;

// What is left of standard input; nothing is waited for at a terminal.
std::string unread(app& a) {
  std::string all;
  if (velx::cmd::isTerminal(a.in)) return all;
  for (velx::cmd::Line l = a.in.ReadLine(); !l.text.empty(); l = a.in.ReadLine()) all += l.text;
  return all;
}

std::unique_ptr<Command> probeCommands(app& a) {
  auto probe = std::make_unique<Command>("probe", "test commands");

  auto confirm = std::make_unique<Command>("confirm [question]", "ask a question");
  confirm->args = velx::cli::MaximumNArgs(1);
  confirm->run = [&a](Command&, const Args& args) {
    try {
      a.confirm(args.empty() ? "Go on?" : args[0]);
    } catch (...) {
      std::cout << "unread=" << unread(a) << std::flush;
      throw;
    }
    std::cout << "agreed\nunread=" << unread(a) << std::flush;
  };
  probe->AddCommand(std::move(confirm));

  auto password = std::make_unique<Command>("password", "read a password");
  password->args = velx::cli::NoArgs();
  password->Flags().Bool("twice", velx::cli::kNoShorthand, false, "ask twice");
  password->run = [&a](Command& cmd, const Args&) {
    std::string p = a.readPassword("Password", "", cmd.GetBool("twice"));
    std::cout << "got " << p.size() << " characters\n" << std::flush;
  };
  probe->AddCommand(std::move(password));

  auto api = std::make_unique<Command>("api", "make the control-plane client");
  api->args = velx::cli::NoArgs();
  api->run = [&a](Command&, const Args&) {
    a.api();
    std::cout << "client\n";
  };
  probe->AddCommand(std::move(api));

  auto account = std::make_unique<Command>("account", "ask the control plane for the account");
  account->args = velx::cli::NoArgs();
  account->run = [&a](Command&, const Args&) {
    try {
      a.api(true)->Get("/v1/account");
    } catch (...) {
      std::rethrow_exception(
          velx::cmd::untrustedHint(a.res ? a.res->APIBase : "", std::current_exception()));
    }
    std::cout << "reached\n";
  };
  probe->AddCommand(std::move(account));
  return probe;
}

}  // namespace

int main(int argc, char** argv) {
  app a(velx::cmd::BuildInfo{}, std::cout, std::cerr, velx::cmd::Input::File(0));
  std::vector<std::string> args(argv + 1, argv + argc);
  a.rawArgs = args;
  std::unique_ptr<Command> root = velx::cmd::newRoot(a);
  root->AddCommand(probeCommands(a));
  return velx::cmd::runRoot(a, *root, args);
}
