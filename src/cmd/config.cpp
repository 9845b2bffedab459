/*
 * These commands work on two views of the settings. `show` prints what the app resolved for this
 * run, while `profiles` prints what the file stores. Edits go through config::Update, whose
 * callback reads, checks and changes the file's contents under its lock. The top-level profile is
 * stored under an empty name and displayed as "default", and the helpers here convert between the
 * two. Tokens pass through maskToken before either view prints them.
 */
#include "cmd/config.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "config/config.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

// Ends the refusal of an unknown key. A key added to applyKey belongs here and in the group's long
// help too.
constexpr std::string_view kKeys =
    "(api_base, download_base, ca_cert, insecure, token, update_pubkey)";

// The byte length of the first n characters of text (all of it when it has fewer).
std::size_t prefixBytes(std::string_view text, std::size_t n) {
  // Counts characters, not bytes, so a cut made at the result does not split a multi-byte
  // character: for "é1" and n = 1 it gives 2.
  std::size_t at = 0;
  for (; n > 0 && at < text.size(); --n) at += base::DecodeRune(text.substr(at)).size;
  return at;
}

// The display name of a profile: the top level is "default".
std::string profileName(std::string_view name) {
  return name.empty() ? "default" : std::string(name);
}

// Both spellings mean the top level, which has no entry in Profiles.
bool isDefault(std::string_view name) { return name.empty() || name == "default"; }

// Other text, such as "0", "no" or "on", counts as false and is not refused.
bool isTrue(std::string_view value) {
  return value == "1" || base::EqualFold(value, "true") || base::EqualFold(value, "yes");
}

// Puts one key of the table of settable keys into p; key is in lower case.
void applyKey(config::Profile& p, const std::string& key, const std::string& value) {
  // "api" is accepted as a second spelling. The two address keys store what checkURL returns,
  // while the path, token and key values are stored as given.
  if (key == "api_base" || key == "api") {
    p.APIBase = checkURL("api_base", value);
  } else if (key == "download_base") {
    p.DownloadBase = checkURL("download_base", value);
  } else if (key == "ca_cert") {
    p.CACert = value;
  } else if (key == "insecure") {
    p.Insecure = isTrue(value);
  } else if (key == "token") {
    p.Token = value;
  } else if (key == "update_pubkey") {
    p.UpdateKey = value;
  } else {
    throw exitError(2, "unknown key " + key + " " + std::string(kKeys));
  }
}

}  // namespace

// Shows the first six and last four characters: "abcdefghijklmn" becomes "abcdef…klmn". With ten
// or fewer those two parts would cover the whole token, so only asterisks are shown.
std::string maskToken(std::string_view token) {
  const std::size_t n = base::RuneCount(token);
  if (n == 0) return "(none)";
  if (n <= 10) return "****";
  // More than ten characters are certain here, so n - 4 cannot wrap and the two parts do not
  // overlap.
  return std::string(token.substr(0, prefixBytes(token, 6))) + "…" +
         std::string(token.substr(prefixBytes(token, n - 4)));
}

void runConfigShow(app& a) {
  const config::Resolved& r = a.resolve();
  const std::string file = config::Path().string();
  // Masked once, before the formats part, so the JSON output does not carry the full token either.
  const std::string token = maskToken(r.Token);
  const output::Printer& p = printerOf(a);
  if (p.Format == output::kJSON) {
    // An ordered object keeps the fields in the order they are added here.
    base::OrderedJson record = base::OrderedJson::object();
    record["file"] = file;
    record["profile"] = r.Name;
    record["api_base"] = r.APIBase;
    record["download_base"] = r.DownloadBase;
    record["token"] = token;
    record["token_source"] = r.Source;
    record["ca_cert"] = r.CACert;
    record["insecure"] = r.Insecure;
    p.PrintJSON(record);
    return;
  }
  // Here the token's source is joined to its text, while the JSON record has it as a field of its
  // own.
  p.PrintKV({
      {"file", file},
      {"profile", r.Name},
      {"api_base", r.APIBase},
      {"download_base", r.DownloadBase},
      {"token", token + " (from " + r.Source + ")"},
      {"ca_cert", r.CACert},
      {"insecure", output::Str(r.Insecure)},
  });
}

void runConfigSet(app& a, const ConfigSetOptions& opts) {
  // Lowered because applyKey compares exactly, so API_BASE works as well.
  const std::string key = base::ToLower(opts.key);
  // The file is JSON text: a value that is not UTF-8 would be stored changed (each bad byte as
  // U+FFFD), a different path or key than the one given. The value itself is not shown: it may
  // be a token.
  if (!base::ValidUTF8(opts.value)) {
    throw exitError(2, base::Sprintf("the value for %s is not valid UTF-8 text", key));
  }
  // Declared outside the callback because the closing message needs the profile that was chosen
  // inside it.
  std::string target;
  config::Update([&](config::File& f) {
    // The file's own current profile, never VELX_PROFILE: set edits what is stored.
    target = a.g.profile.empty() ? f.Current : a.g.profile;
    // The whole profile is read, one key is changed and the profile is put back, so its other keys
    // survive. A name the file does not have starts from an empty profile, which is how `set`
    // creates one.
    config::Profile p = f.Get(target).value_or(config::Profile{});
    // Comes before Set, so an unknown key or a refused address throws while the profile in f is
    // still unchanged.
    applyKey(p, key, opts.value);
    f.Set(target, p);
  });
  // Names the key and the profile but not the value, which may be a token.
  printerOf(a).Done(nullptr, "set %s in profile %s", key, profileName(target));
}

void runConfigUse(app& a, const ConfigProfileOptions& opts) {
  config::Update([&](config::File& f) {
    // The top level is exempt because it is not in Profiles; another name must exist, or the
    // switch is refused with exit code 4.
    if (!isDefault(opts.name) && !f.Profiles.contains(opts.name)) {
      throw exitError(4, "no profile " + opts.name);
    }
    // "default" is stored as an empty name, the form profileName and isDefault read as the top
    // level.
    f.Current = isDefault(opts.name) ? "" : opts.name;
  });
  printerOf(a).Done(nullptr, "now using profile %s", opts.name);
}

void runConfigProfiles(app& a) {
  const config::File f = config::Load();
  // Compared by display name, so an empty Current becomes "default" and marks the first row. A
  // Current that matches no row leaves the table without a mark.
  const std::string current = profileName(f.Current);
  auto mark = [&current](std::string_view name) { return name == current ? "*" : ""; };
  std::vector<output::Row> rows;
  // The top-level profile lives in the file's own fields, so its row is added by hand ahead of the
  // named ones.
  rows.push_back({"default", f.APIBase, maskToken(f.Token), mark("default")});
  for (const auto& [name, p] : f.Profiles) {
    rows.push_back({name, p.APIBase, maskToken(p.Token), mark(name)});
  }
  printerOf(a).PrintTable({"name", "api_base", "token", "current"}, rows);
}

void runConfigDelete(app& a, const ConfigProfileOptions& opts) {
  config::Update([&](config::File& f) { f.Delete(opts.name); });
  printerOf(a).Done(nullptr, "removed profile %s", opts.name);
}

void runConfigPath(app& a) {
  *a.out << config::Path().string() << "\n";
  // The path is written straight to the stream and not through the printer, so it comes out as a
  // bare line whatever the output format.
  a.out->flush();
}

std::unique_ptr<cli::Command> newConfigCmd(app& a) {
  auto cmd =
      std::make_unique<cli::Command>("config", "Show and edit the config file and its profiles");
  // The path is looked up while the command tree is built, so the help names the file used on this
  // computer.
  cmd->long_help = base::Sprintf(
      "The config file (%s) holds the API address and token, plus optional\n"
      "named profiles for other control planes, e.g. a self-hosted Velx\n"
      "manager next to the SaaS. Select a profile with --profile, VELX_PROFILE,\n"
      "or \"velx config use <name>\".\n"
      "\n"
      "Keys: api_base, download_base, ca_cert, insecure, token, update_pubkey.",
      config::Path().string());
  // Shared by the group's examples and those of `set`; the address comes from the edition.
  const std::string setExamples = base::Sprintf(
      "  velx config set api_base %s --profile corp\n"
      "  velx config set ca_cert /etc/ssl/corp-ca.pem --profile corp",
      edition::ExampleAPIBase());
  cmd->example = "  velx config show\n" + setExamples +
                 "\n  velx config use corp\n"
                 "  velx config profiles";

  // One row of the table below. The rows are filled by position, so the order of these members
  // matters.
  struct Leaf {
    const char* use;
    const char* shortHelp;
    std::string example;
    cli::ArgsRule args;  // unset: arguments are not read
    cli::Action run;
  };
  const Leaf leaves[] = {
      {"show", "Show the effective settings (token masked)",
       "  velx config show\n  velx config show --profile corp -o json", nullptr,
       [&a](cli::Command&, const cli::Args&) { runConfigShow(a); }},
      {"set <key> <value>", "Set a key in the current (or --profile) profile", setExamples,
       cli::ExactArgs(2),
       [&a](cli::Command&, const cli::Args& args) {
         // ExactArgs(2) in the same row guarantees both arguments; the rows that read one argument
         // have ExactArgs(1).
         runConfigSet(a, {args[0], args[1]});
       }},
      {"use <profile>", "Make a profile the default for every command", "  velx config use corp",
       cli::ExactArgs(1),
       [&a](cli::Command&, const cli::Args& args) { runConfigUse(a, {args[0]}); }},
      {"profiles", "List profiles",
       "  velx config profiles\n  velx config profiles -o plain | cut -f1", nullptr,
       [&a](cli::Command&, const cli::Args&) { runConfigProfiles(a); }},
      {"delete <profile>", "Remove a profile", "  velx config delete corp", cli::ExactArgs(1),
       [&a](cli::Command&, const cli::Args& args) { runConfigDelete(a, {args[0]}); }},
      {"path", "Print the config file path", "  velx config path", nullptr,
       [&a](cli::Command&, const cli::Args&) { runConfigPath(a); }},
  };
  // Each command gets its own copies of the example, rule and action, since the table ends with
  // this function. The actions keep a reference to the app, which must outlive the commands.
  for (const Leaf& leaf : leaves) {
    auto sub = std::make_unique<cli::Command>(leaf.use, leaf.shortHelp);
    sub->example = leaf.example;
    sub->args = leaf.args;
    sub->run = leaf.run;
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace velx::cmd
