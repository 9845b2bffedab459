/*
 * Builds a command tree whose actions mostly just record that they ran, so a test can compare one
 * line of text with what it expected. Each recorded line is made in one place from the command's
 * path, its arguments and its changed flags; it goes to the caller's log and, for run actions, to
 * the command's output too. Parents own their children, and the references used here only fill in
 * nodes already placed in the tree. Two commands do real work instead: one prints shell scripts,
 * the other writes reference pages, both from the root of the tree they sit in.
 */
#include "test_tree.h"

#include <algorithm>
#include <filesystem>

#include "cli/completion.h"
#include "cli/docs.h"

namespace velx::cli::testing {
namespace {

// what is joined to the path as it is, so it brings its own leading space: "velx auth login" and "
// (own pre-run)" give "velx auth login (own pre-run)". Sorting the pointers by name makes the line
// independent of the order in which AllFlags lists them.
std::string Record(const Command& cmd, const std::string& what, const Args& args) {
  std::string line = cmd.CommandPath() + what;
  for (const auto& a : args) line += " " + a;
  std::vector<Flag*> flags = cmd.AllFlags();
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  for (const Flag* f : flags) {
    if (f->changed) line += " " + f->name + "=" + f->value->String();
  }
  return line;
}

// The action keeps the log pointer, so the vector must outlive the tree; with a null log the line
// is only printed. what is captured by copy because the action runs long after this call has
// returned.
Action Recorder(std::vector<std::string>* log, const std::string& what) {
  return [log, what](Command& cmd, const Args& args) {
    std::string line = Record(cmd, what, args);
    if (log) log->push_back(line);
    cmd.Out() << line << "\n";
  };
}

// Adds a command that has a recording action. Pure groups such as auth and volume call AddCommand
// directly instead and so get no run action here.
Command& Add(Command& parent, std::string use, std::string short_help,
             std::vector<std::string>* log) {
  auto& cmd = parent.AddCommand(std::make_unique<Command>(std::move(use), std::move(short_help)));
  cmd.run = Recorder(log, "");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> BuildTestTree(const std::string& name, std::vector<std::string>* log) {
  auto root = std::make_unique<Command>(name, "Velx: a test tree for the parser");
  root->long_help = name +
                    " is a test tree for the command-line parser.\n\n"
                    "It has groups, aliases, hidden commands and flags of every kind.\n"
                    "Getting started:\n"
                    "  1. " +
                    name +
                    " auth login\n"
                    "  2. " +
                    name + " volume list";
  root->example = "  " + name + " auth login\n  " + name + " volume list -o json";
  auto& pf = root->PersistentFlags();
  pf.String("profile", kNoShorthand, "", "config profile to use");
  // The three formats are listed again in the root's pre_run, which refuses others; a new format
  // has to go in both places.
  pf.String("output", 'o', "table", "output format: table, json or plain").candidates = {
      "table", "json", "plain"};
  pf.Bool("quiet", 'q', false, "print results only, no notices");
  pf.Bool("yes", 'y', false, "answer yes to every confirmation (for scripts)");
  root->pre_run = [log](Command& cmd, const Args& args) {
    // The root's own flag: a command may have one of the same name.
    std::string output = GetString(*cmd.Root().PersistentFlags().Lookup("output"));
    // Logged before the format is checked, so a refused --output still leaves this line in the
    // log. Pre-runs write to the log only, not to the output.
    if (log) log->push_back(Record(cmd, " (root pre-run)", args));
    if (output != "table" && output != "json" && output != "plain") {
      throw base::Error("unknown output format \"" + output + "\" (table, json, plain)");
    }
  };

  auto& auth = root->AddCommand(std::make_unique<Command>("auth", "Sign in and out"));
  auto& login = Add(auth, "login", "Log in with an API token", log);
  login.long_help = "Asks for an API token and keeps it in the profile.";
  login.example = "  " + name + " auth login\n  " + name + " auth login --token-file token.txt";
  login.args = NoArgs();
  login.Flags().String("token-file", kNoShorthand, "", "read the token from `file`");
  // Marked differently from the root's pre-run, so the log shows which of the two ran and in what
  // order.
  login.pre_run = [log](Command& cmd, const Args& args) {
    if (log) log->push_back(Record(cmd, " (own pre-run)", args));
  };
  Add(auth, "logout", "Forget the saved token", log).args = NoArgs();

  auto& volume = root->AddCommand(std::make_unique<Command>("volume", "Manage volumes"));
  volume.aliases = {"vol", "volumes"};
  Add(volume, "list", "List volumes", log)
      .Flags()
      .Bool("all", 'a', false, "include deleted volumes");
  auto& create = Add(volume, "create <name>", "Create a volume", log);
  create.args = ExactArgs(1);
  create.Flags().String("size", kNoShorthand, "", "size such as 100GB").required = true;
  create.Flags().String("type", 't', "nfs", "presentation: nfs, smb or none").candidates = {
      "nfs", "smb", "none"};
  create.Flags().Int("copies", 'n', 1, "number of copies");
  create.Flags().StringSlice("label", 'l', {}, "labels to set (repeatable)");
  create.Flags().StringArray("note", kNoShorthand, {}, "notes, one per use");
  // The rule follows the usage text: a name alone or a name and a size pass, a third argument does
  // not.
  Add(volume, "resize <name> [size]", "Change a volume's size", log).args = RangeArgs(1, 2);
  Add(volume, "show [name]", "Show a volume", log).args = MaximumNArgs(1);
  auto& del = Add(volume, "delete <name>...", "Delete volumes", log);
  del.args = MinimumNArgs(1);
  del.aliases = {"rm"};
  auto& old = Add(volume, "wipe <name>", "Delete a volume at once", log);
  old.deprecated = "use \"delete\" instead";

  // This command's --output is a Bool while the root's is a String, which is why the root's
  // pre_run looks the flag up on the root and not on the command being run.
  auto& config = Add(*root, "config", "Show the profiles file", log);
  config.args = NoArgs();
  // Takes the place of the inherited --output for this command.
  config.Flags().Bool("output", kNoShorthand, false, "print the file's path only");

  // Only the group is marked hidden; users below it is not marked itself.
  auto& admin = root->AddCommand(std::make_unique<Command>("admin", "Operator commands"));
  admin.hidden = true;
  Add(admin, "users", "List users", log);

  auto& completion = root->AddCommand(std::make_unique<Command>(
      "completion <bash|zsh|fish|powershell>", "Print a shell completion script"));
  completion.valid_args = {"bash", "zsh", "fish", "powershell"};
  completion.args = ExactArgs(1);
  // Takes the root from the command it is run on, so the script covers the whole tree under the
  // name the tree was built with. Reading args[0] relies on ExactArgs(1) above.
  completion.run = [](Command& cmd, const Args& args) {
    const Command& top = cmd.Root();
    if (args[0] == "bash") GenBashCompletion(top, cmd.Out());
    if (args[0] == "zsh") GenZshCompletion(top, cmd.Out());
    if (args[0] == "fish") GenFishCompletion(top, cmd.Out());
    if (args[0] == "powershell") GenPowerShellCompletion(top, cmd.Out());
  };

  auto& docs = root->AddCommand(std::make_unique<Command>("docs", "Generate the reference"));
  docs.hidden = true;
  docs.no_docs = true;
  docs.Flags().String("dir", kNoShorthand, "docs-out", "output directory");
  docs.Flags().String("format", kNoShorthand, "man", "man or markdown");
  docs.run = [](Command& cmd, const Args&) {
    std::filesystem::path dir = cmd.GetString("dir");
    std::filesystem::create_directories(dir);
    // Only the exact word man gives manual pages; other values lead to Markdown. The folder and
    // any missing parents have been made by then, and one that already exists is no error.
    if (cmd.GetString("format") == "man") {
      GenManTree(cmd.Root(), {"VELX", "1", "Velx 1.2.3", "Velx CLI"}, dir);
    } else {
      GenMarkdownTree(cmd.Root(), dir);
    }
  };
  return root;
}

}  // namespace velx::cli::testing
