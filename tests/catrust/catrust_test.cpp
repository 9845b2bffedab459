#include "catrust/catrust.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/client.h"
#include "api/errors.h"
#include "base/context.h"
#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::catrust {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlPlane;
using testing::Reply;
using testing::TestCA;

// The failure of f as text, or a test failure.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure";
  return "";
}

Reply pem(const std::string& text) {
  Reply r;
  r.body = text;
  r.headers = {{"Content-Type", "application/x-pem-file"}};
  return r;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

const CA& sharedCA() {
  static const CA ca = Parse(TestCA::Shared().caPem());
  return ca;
}

// The display form of the test authority's fingerprint, as openssl writes it after "=".
std::string opensslForm() {
  return std::string(base::TrimPrefix(Display(sharedCA().Fingerprint), "SHA-256 "));
}

TEST(FingerprintTest, NormalizeDisplayAndMatch) {
  const std::string fp = sharedCA().Fingerprint;
  ASSERT_EQ(fp.size(), 64u);
  const std::string pairs = opensslForm();
  struct Case {
    const char* label;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"normal form", fp, true},
      {"display form", Display(fp), true},
      {"upper-case colon pairs", pairs, true},
      {"blanks between pairs", base::ReplaceAll(pairs, ":", " "), true},
      {"dashes between pairs", base::ReplaceAll(pairs, ":", "-"), true},
      {"sha256 label with =", "sha256=" + fp, true},
      {"SHA256 label, colon and blanks around", "  SHA256: " + pairs + "\n", true},
      {"63 digits", fp.substr(1), false},
      {"65 digits", fp + "0", false},
      {"a letter that is no hex digit", "g" + fp.substr(1), false},
      {"empty", "", false},
      {"label alone", "sha-256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Normalize(c.text), c.accepted ? fp : "");
    EXPECT_EQ(Match(c.text, fp), c.accepted);
    EXPECT_EQ(Display(c.text), c.accepted ? Display(fp) : c.text);
  }
  EXPECT_EQ(Display(fp).substr(0, 11), "SHA-256 " + base::ToUpper(fp.substr(0, 2)) + ":");
  EXPECT_EQ(Display(fp).size(), 8u + 32 * 3 - 1);
  // Texts that are no fingerprint never match, not even themselves.
  EXPECT_FALSE(Match("not a fingerprint", "not a fingerprint"));
  EXPECT_FALSE(Match("", ""));
}

TEST(ParseTest, TheFirstCertificateBlockMustBeAnAuthority) {
  const TestCA& t = TestCA::Shared();
  CA ca = Parse("notes first\n" + t.serverKeyPem() + t.caPem() + t.serverPem());
  EXPECT_EQ(ca.PEM, t.caPem());
  EXPECT_EQ(ca.Subject, "Velx Test CA");
  EXPECT_EQ(ca.Fingerprint, Fingerprint(ca.Cert.get()));
  const auto year = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  EXPECT_LT(std::chrono::abs(ca.NotAfter - year), std::chrono::hours(25));

  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"server certificate first", t.serverPem() + t.caPem(),
       "localhost is not a certificate authority"},
      {"self-signed, not an authority", t.leafPem(),
       "Velx Test Leaf is not a certificate authority"},
      {"key only", t.serverKeyPem(), "no certificate in the PEM text"},
      {"junk", "junk", "no certificate in the PEM text"},
      {"broken block", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
       "the CA certificate does not parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = failureOf([&] { Parse(c.text); });
    EXPECT_TRUE(base::HasPrefix(got, c.error)) << got;
  }
}

TEST(PinPathTest, NamedAfterTheHostAndPort) {
  struct Case {
    const char* address;
    const char* file;
  };
  const Case cases[] = {
      {"https://cp.example:8443/", "cp.example_8443.pem"},
      {"https://cp.example/some/path", "cp.example.pem"},
      {"https://[::1]:9443", "[__1]_9443.pem"},
      {"cp.example", "cp.example.pem"},  // no host part: the whole text
      {"c:\\ca/x", "c__ca_x.pem"},       // no path out of the ca folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PinPath("/cfg", c.address), fs::path("/cfg/ca") / c.file);
  }
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : server(FakeControlPlane::Scheme::kHttps) {}
  FakeControlPlane server;
  testing::TempDir dir;
};

TEST_F(FetchTest, ARefusedAddressSendsNothing) {
  server.Route("GET", "**", pem(TestCA::Shared().caPem()));
  const std::string http = "http" + server.Base().substr(5);
  for (const std::string& address :
       {http, std::string("https:///dl"), std::string("::junk"), std::string("")}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(failureOf([&] { Fetch({}, address); }),
              "\"" + address + "\" is not an https address");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FetchTest, TrailingSlashesAskForTheRouteOnce) {
  server.Route("GET", "/dl/velx-ca.pem", pem("text around\n" + TestCA::Shared().caPem()));
  CA ca = Fetch({}, server.Base() + "//");
  EXPECT_EQ(ca.Fingerprint, sharedCA().Fingerprint);
  EXPECT_EQ(ca.PEM, TestCA::Shared().caPem());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/dl/velx-ca.pem");
}

TEST(FetchFailureTest, AnUnreachableControlPlaneNamesItsHost) {
  std::string base;
  {
    FakeControlPlane gone(FakeControlPlane::Scheme::kHttps);
    base = gone.Base();
  }
  const std::string host = base.substr(std::string("https://").size());
  const std::string got = failureOf([&] { Fetch({}, base); });
  EXPECT_TRUE(base::HasPrefix(got, "cannot reach " + host + ": GET ")) << got;
}

TEST_F(FetchTest, ACancelledFetchReturnsAtOnceWithTheContextsError) {
  Reply slow = pem(TestCA::Shared().caPem());
  slow.delay = std::chrono::seconds(5);
  server.Route("GET", "/dl/velx-ca.pem", slow);
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Fetch(ctx, server.Base()), base::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(FetchTest, FetchAndPinWritesOnlyAMatchingAuthority) {
  server.Route("GET", "/dl/velx-ca.pem", pem(TestCA::Shared().caPem()));
  const fs::path folder = dir.path();

  EXPECT_EQ(failureOf([&] { FetchAndPin({}, folder, server.Base(), "AB:CD"); }),
            "\"AB:CD\" is not a SHA-256 fingerprint");
  EXPECT_TRUE(server.Requests().empty());

  const std::string other(64, 'a');
  try {
    FetchAndPin({}, folder, server.Base(), other);
    ADD_FAILURE() << "no failure";
  } catch (const FingerprintMismatch& e) {
    EXPECT_EQ(e.what(), "the certificate authority " + server.Base() + " offers (" +
                            Display(sharedCA().Fingerprint) + ") is not the one expected (" +
                            Display(other) +
                            "); the address is wrong, or the control plane's authority changed");
    EXPECT_EQ(e.Offered().Fingerprint, sharedCA().Fingerprint);
  }
  EXPECT_FALSE(fs::exists(folder / "ca"));

  // An earlier pin of the host is replaced whole.
  const fs::path path = PinPath(folder, server.Base());
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, "an older authority", 0644);
  Pinned pinned = FetchAndPin({}, folder, server.Base(), opensslForm());
  EXPECT_EQ(pinned.Path, path);
  EXPECT_EQ(pinned.Authority.Subject, "Velx Test CA");
  EXPECT_EQ(testing::ReadFile(path), TestCA::Shared().caPem());
  EXPECT_EQ(modeOf(path), 0600u);

  // A file where the ca folder belongs.
  testing::WriteFile(dir / "blocked-file", "");
  const std::string got = failureOf(
      [&] { FetchAndPin({}, dir / "blocked-file", server.Base(), sharedCA().Fingerprint); });
  EXPECT_TRUE(base::HasPrefix(got, "keeping the certificate authority: ")) << got;
}

TEST_F(FetchTest, PinnedAuthorityIsTrustedAndItsAbsenceRecognised) {
  server.Route("GET", "/dl/velx-ca.pem", pem(TestCA::Shared().caPem()));
  server.Route("GET", "/v1/account", Reply{200, R"({"email":"a@b.example"})", {}, {}});
  server.Route("GET", "/v1/missing", Reply{404, R"({"detail":"no such thing"})", {}, {}});
  const fs::path folder = dir.path();
  config::Profile p;
  p.APIBase = server.Base();
  p.CACert = Pin(folder, server.Base(), Fetch({}, server.Base())).string();
  EXPECT_EQ(modeOf(folder / "ca"), 0700u);
  auto trusted = api::New(p, "velx-cli/test");
  EXPECT_EQ(trusted->Get("/v1/account").value("email", ""), "a@b.example");
  try {
    trusted->Get("/v1/missing");
    ADD_FAILURE() << "no failure";
  } catch (const api::Error& e) {
    EXPECT_FALSE(IsUnknownAuthority(e));
  }

  p.CACert.clear();
  try {
    api::New(p, "velx-cli/test")->Get("/v1/account");
    ADD_FAILURE() << "no failure";
  } catch (const api::ConnectError& e) {
    EXPECT_TRUE(IsUnknownAuthority(e)) << e.what();
    EXPECT_TRUE(IsUnknownAuthority(std::current_exception()));
  }

  // Errors that carry only their text.
  struct Case {
    const char* text;
    bool unknown;
  };
  for (const Case& c :
       {Case{"x509: certificate signed by unknown authority", true},
        Case{"tls: failed to verify certificate: x509: expired", true},
        Case{"the certificate is not trusted", true}, Case{"connection refused", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUnknownAuthority(base::Error(c.text)), c.unknown);
  }
  EXPECT_FALSE(IsUnknownAuthority(std::exception_ptr()));
}

}  // namespace
}  // namespace velx::catrust
