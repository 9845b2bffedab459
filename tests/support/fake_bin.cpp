/*
 * Puts fake programs in a temporary folder for tests that run external commands. Add writes a
 * shell script for a program name, together with numbered answer files in a data folder of its
 * own. When run, the script appends one JSON line about the call to a file there, then plays back
 * the answer that matches the call's number. Calls reads that file back, and PathWithFirst gives
 * the PATH under which the fakes are found before the real programs.
 */
#include "support/fake_bin.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace velx::testing {

namespace {

namespace fs = std::filesystem;

// The tools the scripts use, by absolute path, so that the PATH a test gives does not matter.
std::string Tool(const std::string& name) {
  // An empty result means not found, which Add accepts for flock alone; the other tools go through
  // RequireTool, which throws.
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string RequireTool(const std::string& name) {
  std::string p = Tool(name);
  if (p.empty()) throw std::runtime_error("FakeBin: " + name + " not found in /usr/bin or /bin");
  return p;
}

// Variable names go into the script text unquoted, so Add refuses anything but letters, digits and
// underscores, with no digit first.
bool IsVariableName(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "6869" becomes "hi".
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// An unset variable and one set to nothing both give ""; the env list tells them apart, because
// the script records only variables that are set.
std::string FakeCall::Env(const std::string& name) const {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return "";
}

FakeBin::FakeBin() {
  fs::create_directory(m_dir.path() + "/bin");
  fs::create_directory(m_dir.path() + "/data");
  m_bin = m_dir.path() + "/bin";
}

void FakeBin::Add(const std::string& name, const FakeAnswer& answer) {
  // The last answer of a script repeats, so a single one serves every call.
  Add(name, FakeScript{{answer}, false, {}});
}

void FakeBin::Add(const std::string& name, const FakeScript& script) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::invalid_argument("FakeBin: bad program name \"" + name + "\"");
  for (const auto& v : script.recordEnv)
    if (!IsVariableName(v)) throw std::invalid_argument("FakeBin: bad variable name " + v);

  const std::string data = m_dir.path() + "/data/" + name;
  // Adding a name again drops its recorded calls and old answers, and numbering restarts at 1.
  fs::remove_all(data);
  fs::create_directory(data);
  // The empty file lets the first call count zero lines and lets Calls work before any call.
  WriteFile(data + "/calls", "");
  for (size_t i = 0; i < script.answers.size(); ++i) {
    const FakeAnswer& a = script.answers[i];
    const std::string base = data + "/" + std::to_string(i + 1);
    WriteFile(base + ".out", a.out);
    WriteFile(base + ".err", a.err);
    WriteFile(base + ".code", std::to_string(a.exitCode));
    if (a.delay.count() > 0) {
      // Seconds with three decimals; adding 1000 and cutting the first digit keeps leading zeros.
      // 1250 ms gives "1.250" and 5 ms gives "0.005".
      std::ostringstream secs;
      secs << a.delay.count() / 1000 << "."
           << std::to_string(1000 + a.delay.count() % 1000).substr(1);
      WriteFile(base + ".delay", secs.str());
    }
  }

  const std::string od = RequireTool("od"), tr = RequireTool("tr"), wc = RequireTool("wc"),
                    cat = RequireTool("cat"), sleep = RequireTool("sleep"), flock = Tool("flock");
  // The -v keeps od from folding repeated lines into a star. Hex lets quotes, newlines and other
  // bytes of an argument fit in one JSON line.
  const std::string hex = od + " -An -v -tx1 | " + tr + " -d ' \\n'";
  std::ostringstream sh;
  sh << "#!/bin/sh\n"
     << "# Fake " << name << ": records each call and answers from the files in its data folder.\n"
     << "d=" << ShellQuote(data) << "\n"
     << "hex() { printf '%s' \"$1\" | " << hex << "; }\n";
  // The lock joins counting and appending into one step, so calls running at the same time get
  // different numbers.
  if (!flock.empty()) sh << "exec 9>>\"$d/lock\"\n" << flock << " 9\n";
  sh << "n=$(( $(" << wc << " -l < \"$d/calls\") + 1 ))\n"
     << "line='{\"args\":['\n"
     << "sep=\n"
     << "for a in \"$@\"; do line=\"$line$sep\\\"$(hex \"$a\")\\\"\"; sep=,; done\n"
     << "line=\"$line]\"\n";
  // Reads standard input to its end, so the caller must close it before the fake answers.
  if (script.recordStdin) sh << "line=\"$line,\\\"stdin\\\":\\\"$(" << hex << ")\\\"\"\n";
  sh << "line=\"$line,\\\"env\\\":{\"\n"
     << "sep=\n";
  for (const auto& v : script.recordEnv) {
    // The +set form tells a variable that is set but empty from one that is unset.
    sh << "if [ \"${" << v << "+set}\" = set ]; then line=\"$line$sep\\\"" << v
       << "\\\":\\\"$(hex \"$" << v << "\")\\\"\"; sep=,; fi\n";
  }
  sh << "printf '%s}}\\n' \"$line\" >> \"$d/calls\"\n";
  // Released before the answer, so a delayed call does not hold up others.
  if (!flock.empty()) sh << "exec 9>&-\n";
  if (script.answers.empty()) {
    sh << "exit 0\n";
  } else {
    // Calls past the last answer reuse it: with 2 answers, call 5 has n = 5 and k = 2.
    sh << "k=$n\n"
       << "[ \"$k\" -gt " << script.answers.size() << " ] && k=" << script.answers.size() << "\n"
       << "[ -e \"$d/$k.delay\" ] && " << sleep << " \"$(" << cat << " \"$d/$k.delay\")\"\n"
       << cat << " \"$d/$k.out\"\n"
       << cat << " \"$d/$k.err\" >&2\n"
       << "exit \"$(" << cat << " \"$d/$k.code\")\"\n";
  }
  WriteFile(m_bin + "/" + name, sh.str(), 0755);
}

std::vector<FakeCall> FakeBin::Calls(const std::string& name) const {
  std::vector<FakeCall> calls;
  std::istringstream lines(ReadFile(m_dir.path() + "/data/" + name + "/calls"));
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line);
    FakeCall call;
    for (const auto& a : j.at("args")) call.args.push_back(FromHex(a.get<std::string>()));
    if (j.contains("stdin")) call.stdinData = FromHex(j["stdin"].get<std::string>());
    for (const auto& [k, v] : j.at("env").items())
      call.env.emplace_back(k, FromHex(v.get<std::string>()));
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string FakeBin::PathWithFirst(const std::string& existingPath) const {
  // With no existing path no colon is added, since a shell reads an empty PATH entry as the
  // current folder.
  return existingPath.empty() ? m_bin : m_bin + ":" + existingPath;
}

}  // namespace velx::testing
