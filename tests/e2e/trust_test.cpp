// `trust` as a process, in both editions, against an HTTPS fake control plane that serves the
// test authority at its download route; and the advice of untrustedHint through the probe
// program started under the edition's command word.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx {
namespace {

namespace fs = std::filesystem;
using testing::Edition;
using testing::FakeControlPlane;
using testing::ProgramResult;
using testing::Reply;
using testing::TestCA;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

// Builds the route's answer with a PEM content type whatever the text holds, so the cases that
// offer a web page or a 404 differ from the good answer in body and status alone.
Reply pem(const std::string& text, int status = 200) {
  return Reply{status, text, {{"Content-Type", "application/x-pem-file"}}, {}};
}

// Keeps the permission bits: a regular file's 0100600 becomes 0600. If stat fails, the expectation
// is recorded and the zeroed struct yields 0, which then fails the caller's comparison too.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each test runs once per edition with its own server and home. The server's address is known at
// run time only, so expected messages and paths are built from it rather than written out.
class TrustE2ETest : public ::testing::TestWithParam<Edition> {
 protected:
  TrustE2ETest() : server(FakeControlPlane::Scheme::kHttps) {
    // Registered before a command can run. A test may register the path again to change what is
    // offered, as WhatTheRouteOffersMustBeAnAuthority does.
    server.Route("GET", "/dl/velx-ca.pem", pem(TestCA::Shared().caPem()));
  }

  std::string word() const { return GetParam() == Edition::kHosted ? "velx" : "velx-sh"; }

  // The runs of one test share a home, so what `trust` pins or saves in one run is there for the
  // next, and also for the probe.
  ProgramResult run(const std::string& program, const Args& args) {
    testing::ProgramOptions options;
    options.home = home.path();
    return testing::RunProgram(program, args, options);
  }
  ProgramResult velx(const Args& args) {
    return run(testing::ProgramPath(GetParam(), word()), args);
  }
  // The probe program under the name of the edition's command, so it names itself so.
  ProgramResult probe(const Args& args) {
    const fs::path link = fs::path(home.path()) / "bin" / word();
    // A test may call probe several times, and create_symlink throws when the path exists, so the
    // link is made on the first call and then reused.
    if (!fs::exists(link)) {
      fs::create_directories(link.parent_path());
      fs::create_symlink(
          GetParam() == Edition::kHosted ? VELX_PROMPT_PROBE_HOSTED : VELX_PROMPT_PROBE_SELFHOSTED,
          link);
    }
    // The probe program gets "probe" as its first argument, then the caller's: {"account"} becomes
    // probe account.
    Args all{"probe"};
    all.insert(all.end(), args.begin(), args.end());
    return run(link, all);
  }

  std::string hostPort() const { return server.Base().substr(std::string("https://").size()); }
  fs::path cfgDir() const { return fs::path(home.path()) / ".velx"; }
  // The pin file is named after host and port, with the colon turned into an underscore: host:4433
  // is kept in ca/host_4433.pem below cfgDir.
  fs::path pinPath() const {
    return cfgDir() / "ca" / base::ReplaceAll(hostPort(), ":", "_").append(".pem");
  }
  Json stored() const { return Json::parse(testing::ReadFile(cfgDir() / "config")); }
  void saveConfig(const Json& config) {
    fs::create_directories(cfgDir());
    testing::WriteFile(cfgDir() / "config", config.dump());
  }

  // The expected fingerprint comes from the openssl command, so the program is compared with an
  // independent calculation. openssl prints a label, '=' and then pairs such as AB:CD; the part
  // after '=' is taken and its newline trimmed.
  std::string caFingerprintPairs() {
    ProgramResult r = testing::RunProgram(
        "openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", TestCA::Shared().caFile()});
    EXPECT_EQ(r.exitCode, 0) << r;
    return std::string(base::TrimSpace(r.out.substr(r.out.find('=') + 1)));
  }
  // The complete standard output of a successful `trust` in text form. It names the pin file, so
  // it holds for this fixture's server and home.
  std::string doneMessage(const std::string& profile) {
    return "trusted Velx Test CA (SHA-256 " + caFingerprintPairs() + ") for profile " + profile +
           "; kept at " + pinPath().string() + "\n";
  }

  FakeControlPlane server;
  testing::TempDir home;
};

TEST_P(TrustE2ETest, AnAddressThatIsNoHTTPSURLIsAUsageError) {
  // The same host and port under the other scheme, so the scheme alone is what gets refused.
  const std::string http = "http://" + hostPort();
  ProgramResult r = velx({"trust", http});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": the control plane address must be https://\n");

  r = velx({"trust", server.Base(), server.Base()});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": accepts 1 arg(s), received 2\nRun '" + word() + " --help' or '" +
                       word() + " <command> --help'.\n");
  // Covers both runs above: usage errors are found before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_P(TrustE2ETest, WithoutFlagsTheUserIsAskedFirst) {
  ProgramResult r = velx({"trust", server.Base()});
  EXPECT_EQ(r.exitCode, 5) << r;
  // The text is compared up to "valid until " and again from the fingerprint advice on. The date
  // between them depends on the test certificate and is left unchecked.
  const std::string details = server.Base() +
                              " signs with its own certificate authority:\n  Velx Test CA\n"
                              "  SHA-256 " +
                              caFingerprintPairs() + "\n  valid until ";
  EXPECT_TRUE(base::HasPrefix(r.err, details)) << r;
  EXPECT_TRUE(base::HasSuffix(
      r.err, "Compare the fingerprint with the one on the control plane's Download page.\n" +
                 word() +
                 ": Trust this authority for profile default? (add --yes to confirm "
                 "non-interactively)\n"))
      << r;
  // The unanswered question must leave no trace: neither a pinned authority nor a config that
  // points at the server.
  EXPECT_FALSE(fs::exists(cfgDir() / "ca"));
  EXPECT_FALSE(fs::exists(cfgDir() / "config"));

  r = velx({"trust", server.Base(), "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, doneMessage("default"));
  EXPECT_EQ(testing::ReadFile(pinPath()), TestCA::Shared().caPem());
}

TEST_P(TrustE2ETest, EveryFingerprintFormPinsForTheDefaultProfile) {
  const std::string pairs = caFingerprintPairs();
  // The bare form drops the colons and lower-cases the digits: AB:CD becomes abcd, 64 digits for
  // the whole SHA-256.
  const std::string hex = base::ToLower(base::ReplaceAll(pairs, ":", ""));
  // The current profile is lab, yet `trust` without --profile must write the default one, whose
  // settings stand at the top level of the file. The lab entry is there to show that it stays as
  // it was.
  saveConfig({{"current_profile", "lab"}, {"profiles", {{"lab", {{"api_base", "https://lab"}}}}}});
  for (const std::string& given : {pairs, hex, "sha256:" + hex}) {
    SCOPED_TRACE(given);
    // Without this the second and third rounds would find the first round's pin and pass even if
    // they wrote nothing.
    fs::remove_all(cfgDir() / "ca");
    // The address is given with a trailing slash; the saved api_base is expected without it.
    ProgramResult r = velx({"trust", server.Base() + "/", "--fingerprint", given});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, doneMessage("default"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testing::ReadFile(pinPath()), TestCA::Shared().caPem());
    EXPECT_EQ(modeOf(pinPath()), 0600u);
    EXPECT_EQ(modeOf(cfgDir() / "ca"), 0700u);
    Json config = stored();
    EXPECT_EQ(config["ca_cert"], pinPath().string());
    EXPECT_EQ(config["api_base"], server.Base());
    EXPECT_EQ(config["current_profile"], "lab");
    EXPECT_EQ(config["profiles"]["lab"], Json({{"api_base", "https://lab"}}));
  }

  ProgramResult r = velx({"trust", server.Base(), "--fingerprint", hex, "-o", "json"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // Comparing parsed objects ignores the order of keys, so the order needs the separate check on
  // the raw text below.
  EXPECT_EQ(Json::parse(r.out), Json({{"api", server.Base()},
                                      {"ca_cert", pinPath().string()},
                                      {"fingerprint", hex},
                                      {"display", "SHA-256 " + pairs},
                                      {"subject", "Velx Test CA"},
                                      {"profile", "default"}}));
  // Offset 4 is what an indented object gives its first key: the brace, the newline and two spaces
  // come before it.
  EXPECT_EQ(r.out.find("\"api\""), 4u);  // the record's own order: api first
}

TEST_P(TrustE2ETest, ANamedProfileKeepsItsOwnAddress) {
  // corp points elsewhere and must get a note. same differs from the server's address by a
  // trailing slash alone and must not. A third profile, fresh, does not exist until `trust`
  // creates it below.
  saveConfig({{"profiles",
               {{"corp", {{"api_base", "https://corp.example"}, {"email", "me@corp.example"}}},
                {"same", {{"api_base", server.Base() + "/"}}}}}});
  const std::string fp = caFingerprintPairs();

  ProgramResult r = velx({"trust", server.Base(), "--fingerprint", fp, "--profile", "corp"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "note: profile corp points at https://corp.example; the authority is kept for " +
                       server.Base() + " and used for every call of the profile\n");
  EXPECT_EQ(r.out, doneMessage("corp"));

  r = velx({"trust", server.Base(), "--fingerprint", fp, "--profile", "same"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");

  r = velx({"trust", server.Base(), "--fingerprint", fp, "--profile", "fresh"});
  EXPECT_EQ(r.exitCode, 0) << r;

  Json profiles = stored()["profiles"];
  // Whole objects are compared, so a lost email or an api_base replaced by the server's address
  // would fail here.
  EXPECT_EQ(profiles["corp"], Json({{"api_base", "https://corp.example"},
                                    {"ca_cert", pinPath().string()},
                                    {"email", "me@corp.example"}}));
  EXPECT_EQ(profiles["same"]["api_base"], server.Base() + "/");
  EXPECT_EQ(profiles["fresh"],
            Json({{"api_base", server.Base()}, {"ca_cert", pinPath().string()}}));
  // value() gives "" when the key is absent, so this also holds for a config without a top-level
  // api_base.
  EXPECT_EQ(stored().value("api_base", ""), "");  // the top level is left alone
}

TEST_P(TrustE2ETest, AnOperatorsFileIsCheckedAndNothingIsFetched) {
  testing::WriteFile(home / "ca.pem", TestCA::Shared().caPem());
  std::string shown = "SHA-256 AA";  // the display form of 64 a's
  // Adds 31 pairs to the first, 32 in all, which is the 64 given digits in upper case with colons.
  for (int i = 1; i < 32; ++i) shown += ":AA";
  ProgramResult r =
      velx({"trust", server.Base(), "--ca-cert", "ca.pem", "--fingerprint", std::string(64, 'a')});
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_EQ(r.err,
            word() + ": ca.pem is SHA-256 " + caFingerprintPairs() + ", not " + shown + "\n");
  EXPECT_FALSE(fs::exists(cfgDir() / "ca"));

  r = velx({"trust", server.Base(), "--ca-cert", "ca.pem", "--fingerprint", caFingerprintPairs()});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, doneMessage("default"));
  // Counts for both runs: with --ca-cert the authority comes from the file, whether the
  // fingerprint matches or not.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_P(TrustE2ETest, WhatTheRouteOffersMustBeAnAuthority) {
  struct Case {
    const char* label;
    Reply reply;
    std::string error;
  };
  // Three ways to fail: a valid certificate that is no authority, a missing route, and a
  // successful answer without PEM in it.
  const Case cases[] = {
      {"server certificate", pem(TestCA::Shared().serverPem()),
       hostPort() + "/dl/velx-ca.pem: localhost is not a certificate authority"},
      {"no route", pem("", 404),
       hostPort() + " does not offer its certificate authority (/dl/velx-ca.pem: HTTP 404); is "
                    "it a self-hosted Velx?"},
      {"junk", pem("<html>hello</html>"),
       hostPort() + "/dl/velx-ca.pem: no certificate in the PEM text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.Route("GET", "/dl/velx-ca.pem", c.reply);
    // With --yes the question is already answered, so a failure comes from what was offered and
    // not from the missing confirmation, which would exit with 5 instead of 1.
    ProgramResult r = velx({"trust", server.Base(), "--yes"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, word() + ": " + c.error + "\n");
    EXPECT_FALSE(fs::exists(cfgDir() / "ca"));
  }
}

TEST_P(TrustE2ETest, AnUntrustedControlPlaneGetsTheAdvice) {
  // The route would answer 200, so the failure of the first probe comes from the certificate and
  // not from the account call.
  server.Route("GET", "/v1/account", Reply{200, "{}", {}, {}});
  ProgramResult r = probe({"account", "--api", server.Base()});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(base::HasPrefix(r.err, word() + ": ")) << r;
  // The reason for the failed connection stands between the command word and this advice; its
  // wording is not compared.
  EXPECT_TRUE(base::HasSuffix(
      r.err, "\nnothing on this computer trusts " + server.Base() +
                 "'s certificate; a self-hosted Velx signs with its own authority: run `" + word() +
                 " trust " + server.Base() +
                 "` (the fingerprint is on its Download page), or pass --ca-cert with the "
                 "authority's file\n"))
      << r;

  // An assertion, because the probes below mean nothing unless the authority is pinned. They pass
  // no --api: the address too comes from what `trust` saved.
  ASSERT_EQ(velx({"trust", server.Base(), "--yes"}).exitCode, 0);
  r = probe({"account"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "reached\n");

  // A refusal of the control plane passes through as it is.
  server.Route("GET", "/v1/account", Reply{404, R"({"detail":"no such account"})", {}, {}});
  r = probe({"account"});
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_EQ(r.err.find("nothing on this computer trusts"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Editions, TrustE2ETest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const auto& p) {
                           // The suffix becomes part of the test's name, where GoogleTest takes
                           // letters, digits and underscores, so "self-hosted" with its hyphen
                           // would be refused.
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

}  // namespace
}  // namespace velx
