// The S3 reader: signatures against AWS's published example and botocore, the requests as sent,
// the failure texts against a scripted store, and listings and reads against s3rver.
#include "exports/s3.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "exports/helpers.h"
#include "support/fake_control_plane.h"
#include "support/run_program.h"
#include "support/s3rver.h"

namespace velx::exports {
namespace {

using testing::ErrorOf;
using velx::testing::FakeControlPlane;
using velx::testing::RecordedRequest;
using velx::testing::Reply;

// 2024-01-02T03:04:05Z, written as a request time.
constexpr std::string_view kWhen = "20240102T030405Z";
const base::TimePoint kWhenPoint{std::chrono::seconds(1704164645)};

S3 storeAt(const std::string& endpoint, const std::string& region = "",
           const std::string& access = "AKIDEXAMPLE", const std::string& secret = "secret/key+x") {
  S3 s = *NewS3(endpoint, region, access, secret);
  s.now = [] { return kWhenPoint; };
  return s;
}

// botocore's S3SigV4Auth over the cases (see sigv4.py).
base::Json Botocore(const base::Json& cases) {
  velx::testing::ProgramOptions options;
  options.stdinMode = velx::testing::Stdin::kBytes;
  options.input = base::Json{{"cases", cases}}.dump();
  const velx::testing::ProgramResult r =
      velx::testing::RunProgram("/usr/bin/python3", {EXPORTS_SIGV4}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  return r.exitCode == 0 ? base::ParseJSON(r.out).at("results") : base::Json::array();
}

base::Json botoCase(const S3& s, const std::string& bucket, const base::Json& key,
                    const base::Values& query) {
  base::Json q = base::Json::object();
  for (const auto& [name, values] : query) q[name] = values.at(0);
  return {{"endpoint", s.Endpoint}, {"bucket", bucket},   {"key", key},
          {"query", q},             {"access_key", s.AccessKey}, {"secret_key", s.SecretKey},
          {"region", s.Region},     {"time", kWhen}};
}

TEST(S3, SignsAWSPublishedListObjectsExample) {
  // The GET Bucket (list objects) example of AWS's Signature Version 4 documentation for S3.
  S3 s = storeAt("https://examplebucket.s3.amazonaws.com", "us-east-1", "AKIAIOSFODNN7EXAMPLE",
                 "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  s.now = [] { return base::TimePoint(std::chrono::seconds(1369353600)); };  // 2013-05-24
  api::HTTPRequest request;
  request.method = "GET";
  const SigV4 sig = s.sign(request, "/", "max-keys=2&prefix=J", kEmptyPayloadHash);
  EXPECT_EQ(sig.CanonicalRequest,
            "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.StringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7");
  EXPECT_EQ(sig.Hex, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  const api::HTTPHeaders want = {
      {"Host", "examplebucket.s3.amazonaws.com"},
      {"X-Amz-Date", "20130524T000000Z"},
      {"X-Amz-Content-Sha256", std::string(kEmptyPayloadHash)},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}};
  EXPECT_EQ(request.headers, want);
}

struct SignCase {
  const char* label;
  std::string bucket;
  std::optional<std::string> key;  // none: a listing
  base::Values query;
};

const std::vector<SignCase>& signCases() {
  static const std::vector<SignCase> cases = {
      {"a plain key", "bucket", "vol/0000002a", {}},
      {"a blank", "bucket", "my vol/0000002a", {}},
      {"a plus", "bucket", "a+b/c", {}},
      {"a tilde and slashes", "bucket", "~x/y/z~", {}},
      {"UTF-8", "bucket", "v\xc3\xb6lume/\xe2\x82\xac", {}},
      {"other marks", "bucket", "a=b&c?d#e%f'(g)*!h", {}},
      {"a listing of the root", "bucket", std::nullopt, {{"list-type", {"2"}}, {"max-keys", {"1000"}}}},
      {"a prefix", "bucket", std::nullopt,
       {{"list-type", {"2"}}, {"max-keys", {"1000"}}, {"prefix", {"backups/"}}}},
      {"a prefix with a blank, a plus and UTF-8", "bucket", std::nullopt,
       {{"list-type", {"2"}}, {"max-keys", {"1000"}}, {"prefix", {"my vol+\xc3\xa9/"}}}},
      {"a continuation token", "bucket", std::nullopt,
       {{"continuation-token", {"1+ab/cd=="}},
        {"list-type", {"2"}},
        {"max-keys", {"1000"}},
        {"prefix", {"vol/"}}}},
  };
  return cases;
}

TEST(S3, SignsAsBotocoreDoes) {
  for (const std::string endpoint : {"https://s3.example", "http://s3.example:9000"}) {
    const S3 s = storeAt(endpoint, "eu-west-3");
    base::Json cases = base::Json::array();
    for (const SignCase& c : signCases()) {
      cases.push_back(botoCase(s, c.bucket, c.key ? base::Json(*c.key) : base::Json(), c.query));
    }
    const base::Json boto = Botocore(cases);
    ASSERT_EQ(boto.size(), signCases().size());
    for (std::size_t i = 0; i < boto.size(); ++i) {
      const SignCase& c = signCases()[i];
      SCOPED_TRACE(endpoint + ": " + c.label);
      // The path and query as botocore encoded them, signed by us.
      const std::vector<std::string> lines =
          base::Split(boto[i]["canonical_request"].get<std::string>(), "\n");
      api::HTTPRequest request;
      request.method = "GET";
      const SigV4 sig = s.sign(request, lines.at(1), lines.at(2), kEmptyPayloadHash);
      EXPECT_EQ(sig.CanonicalRequest, boto[i]["canonical_request"]);
      EXPECT_EQ(sig.StringToSign, boto[i]["string_to_sign"]);
      EXPECT_EQ(sig.Hex, boto[i]["signature"]);
      EXPECT_EQ(request.headers.back().second, boto[i]["authorization"]);
    }
  }
}

// The same cases sent to a store: the raw target is the path and query botocore signed, and
// the Authorization header is botocore's for that address.
TEST(S3, SendsThePathAndQueryItSigned) {
  FakeControlPlane store;
  store.Route("GET", "/**", Reply{200, "<ListBucketResult/>", {{"Content-Type", "application/xml"}}});
  const S3 s = storeAt(store.Base() + "/", "eu-west-3");
  base::Json cases = base::Json::array();
  for (const SignCase& c : signCases()) {
    cases.push_back(botoCase(s, c.bucket, c.key ? base::Json(*c.key) : base::Json(), c.query));
    s.doRequest(base::Context(), "GET", c.bucket, c.key, c.query, 1 << 20);
  }
  const base::Json boto = Botocore(cases);
  const std::vector<RecordedRequest> sent = store.Requests();
  ASSERT_EQ(sent.size(), signCases().size());
  ASSERT_EQ(boto.size(), signCases().size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(signCases()[i].label);
    const std::vector<std::string> lines =
        base::Split(boto[i]["canonical_request"].get<std::string>(), "\n");
    EXPECT_EQ(sent[i].target, lines.at(1) + (lines.at(2).empty() ? "" : "?" + lines.at(2)));
    EXPECT_EQ(sent[i].Header("Authorization"), boto[i]["authorization"]);
    EXPECT_EQ(sent[i].Header("Host"), s.host());
    EXPECT_EQ(sent[i].Header("X-Amz-Date"), kWhen);
    EXPECT_EQ(sent[i].Header("X-Amz-Content-Sha256"), kEmptyPayloadHash);
    EXPECT_EQ(sent[i].body, "");
  }
}

TEST(S3, EncodesAsSigningNeeds) {
  EXPECT_EQ(uriEncode("a b+c~d/e.f_g-h", false), "a%20b%2Bc~d/e.f_g-h");
  EXPECT_EQ(uriEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(uriEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(canonicalQuery({}), "");
  EXPECT_EQ(canonicalQuery({{"b", {"2", "1"}}, {"a", {"x y"}}, {"B", {""}}}), "B=&a=x%20y&b=1&b=2");
  EXPECT_EQ(hexSHA256(""), kEmptyPayloadHash);
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A listing page answered by the scripted store.
std::string page(const std::vector<std::string>& keys, bool truncated, const std::string& token) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns="
                    "\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>" +
                    std::string(truncated ? "true" : "false") + "</IsTruncated>";
  if (!token.empty()) xml += "<NextContinuationToken>" + token + "</NextContinuationToken>";
  for (const std::string& k : keys) {
    xml += "<Contents><Key>" + k + "</Key><Size>7</Size><ETag>&quot;e" + k +
           "&quot;</ETag><Other>x</Other></Contents>";
  }
  return xml + "</ListBucketResult>";
}

TEST(S3, ListsPageByPage) {
  FakeControlPlane store;
  store.Route("GET", "/bucket", [](const RecordedRequest& r) {
    if (r.Query("continuation-token").empty()) return Reply{200, page({"a", "b"}, true, "t+/="), {}};
    if (r.Query("continuation-token") == "t+/=") return Reply{200, page({"c"}, true, ""), {}};
    return Reply{500, "unexpected", {}};
  });
  const S3 s = storeAt(store.Base());
  std::vector<std::string> seen;
  s.List(base::Context(), "bucket", "backups/",
         [&](const std::string& key, std::int64_t size, const std::string& etag) {
           seen.push_back(key + " " + std::to_string(size) + " " + etag);
         });
  EXPECT_EQ(seen, (std::vector<std::string>{"a 7 ea", "b 7 eb", "c 7 ec"}));
  const std::vector<RecordedRequest> sent = store.Requests();
  ASSERT_EQ(sent.size(), 2u);  // the truncated page without a token ended it
  EXPECT_EQ(sent[0].target, "/bucket?list-type=2&max-keys=1000&prefix=backups%2F");
  EXPECT_EQ(sent[1].target,
            "/bucket?continuation-token=t%2B%2F%3D&list-type=2&max-keys=1000&prefix=backups%2F");

  // The callback's failure stops the listing as it is.
  store.ClearRequests();
  EXPECT_EQ(ErrorOf([&] {
              s.List(base::Context(), "bucket", "", [](const std::string&, std::int64_t,
                                                       const std::string&) {
                throw base::Error("enough");
              });
            }),
            "enough");
  EXPECT_EQ(store.Requests().size(), 1u);

  // A store whose tokens come round again would be listed for ever.
  FakeControlPlane looping;
  looping.Route("GET", "/bucket", [](const RecordedRequest& r) {
    const std::string next = r.Query("continuation-token") == "a" ? "b" : "a";
    return Reply{200, page({"k" + r.Query("continuation-token")}, true, next), {}};
  });
  const S3 l = storeAt(looping.Base());
  int seenKeys = 0;
  EXPECT_EQ(ErrorOf([&] {
              l.List(base::Context(), "bucket", "p/",
                     [&](const std::string&, std::int64_t, const std::string&) { ++seenKeys; });
            }),
            "listing bucket/p/: the store sent a continuation token it had sent before");
  EXPECT_EQ(looping.Requests().size(), 3u);
  EXPECT_EQ(seenKeys, 3);
}

// Stores that answer a listing, or an object, in ways no store should: each is told in words of
// the program's own, with the store's own text escaped, and nothing is followed without end.
TEST(S3, HostileAnswersAreBoundedAndTold) {
  FakeControlPlane store;
  int pages = 0;
  // Every page says more follows, with a fresh token and no key.
  store.Route("GET", "/endless", [&pages](const RecordedRequest&) {
    return Reply{200, page({}, true, "t" + std::to_string(++pages)), {}};
  });
  store.Route("GET", "/html", Reply{200, "<!DOCTYPE html>\n<html><head><title>Sign in</title>"
                                         "</head><body>Please sign in to continue</body></html>",
                                    {{"Content-Type", "text/html"}}});
  store.Route("GET", "/tokens", Reply{200, page({"a"}, true, std::string(1 << 20, 't')), {}});
  store.Route("GET", "/bucket/escape",
              Reply{500, "<Error><Message>no\x1b]0;owned\x07 way</Message></Error>", {}});
  store.Route("GET", "/bucket/found", Reply{302, "", {{"Location", "http://elsewhere.example/b"}}});
  store.Route("GET", "/bucket/temp", Reply{307, "", {}});
  const S3 s = storeAt(store.Base());
  const base::Context ctx;
  auto list = [&](const char* bucket) {
    return [&s, &ctx, bucket] {
      s.List(ctx, bucket, "vol/", [](const std::string&, std::int64_t, const std::string&) {});
    };
  };
  EXPECT_EQ(ErrorOf(list("endless")),
            "the store's listing of endless/vol/ did not end after 1000 pages");
  EXPECT_EQ(pages, 1000);
  EXPECT_EQ(ErrorOf(list("html")),
            "listing html/vol/: the store's answer is not a listing (it begins \"<!DOCTYPE "
            "html>\\n<html><head><title>Sign in</title></head><body>P\"...)");
  EXPECT_EQ(ErrorOf(list("tokens")),
            "listing tokens/vol/: the store's continuation token is 1048576 bytes long, more than "
            "the 8192 taken");
  EXPECT_EQ(ErrorOf([&] { s.GetBytes(ctx, "bucket", "escape"); }),
            "GET /bucket/escape: HTTP 500 no\\x1b]0;owned\\a way");
  EXPECT_EQ(ErrorOf([&] { s.GetBytes(ctx, "bucket", "found"); }),
            "GET /bucket/found: HTTP 302, a redirect to http://elsewhere.example/b; redirects are "
            "not followed");
  EXPECT_EQ(ErrorOf([&] { s.GetBytes(ctx, "bucket", "temp"); }),
            "GET /bucket/temp: HTTP 307, a redirect without a location; redirects are not "
            "followed");

  // Pages with keys count towards the listing's own bound.
  S3 bounded = s;
  bounded.MaxListingPages = 5;
  int keyed = 0;
  store.Route("GET", "/keyed", [&keyed](const RecordedRequest&) {
    ++keyed;
    return Reply{200, page({"k" + std::to_string(keyed)}, true, "t" + std::to_string(keyed)), {}};
  });
  EXPECT_EQ(ErrorOf([&] {
              bounded.List(ctx, "keyed", "", [](const std::string&, std::int64_t,
                                                const std::string&) {});
            }),
            "the store's listing of keyed/ did not end after 5 pages");
  EXPECT_EQ(keyed, 5);
}

// An object is read no further than its limit, whatever the store sends.
TEST(S3, ReadsNoMoreThanTheLimit) {
  FakeControlPlane store;
  const auto big = std::make_shared<const std::string>(std::size_t{64} << 20, 'b');
  Reply large{200, "", {}};
  large.largeBody = big;
  store.Route("GET", "/bucket/big", large);
  const S3 s = storeAt(store.Base());
  const base::Context ctx;
  try {
    s.GetBytes(ctx, "bucket", "big", 4096);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "reading big: the object is larger than 4096 bytes");
    EXPECT_TRUE(base::Is(e, errObjectTooLarge));
  }
  EXPECT_EQ(s.GetBytes(ctx, "bucket", "big", std::int64_t{64} << 20).second.size(),
            std::size_t{64} << 20);
}

TEST(S3, NewS3ChecksItsSettings) {
  struct Case {
    const char* endpoint;
    const char* access;
    const char* secret;
    const char* want;  // the endpoint kept, or the error
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "a", "s", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "a", "s", "http://127.0.0.1:9000"},
      {"https://s3.example//", "a", "s", "https://s3.example"},
      {"http://127.0.0.1:9000/bucket",
       "a", "s", "endpoint must not have a path, got \"http://127.0.0.1:9000/bucket\""},
      {"s3.example", "a", "s", "endpoint must be http(s)://host[:port], got \"s3.example\""},
      {"", "a", "s", "endpoint must be http(s)://host[:port], got \"\""},
      {"http://a b", "a", "s", "endpoint must be http(s)://host[:port], got \"http://a b\""},
      {"http://s3.example", "", "s", "access key and secret key are required"},
      {"http://s3.example", "a", "", "access key and secret key are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::string got;
    try {
      const auto s = NewS3(c.endpoint, "", c.access, c.secret);
      got = s->Endpoint;
      EXPECT_EQ(s->Region, "us-east-1");
      EXPECT_FALSE(s->HTTP->settings().followRedirects);
      EXPECT_EQ(s->HTTP->settings().timeout, kS3RequestTimeout);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(S3, FailuresSayWhatTheStoreSaid) {
  FakeControlPlane store;
  // Its first 2,048 bytes end in blanks.
  const std::string longText = "\n" + std::string(2045, 'x') + "  " + std::string(952, 'z');
  store.Route("GET", "/denied", Reply{403, "<?xml version=\"1.0\"?><Error><Code>AccessDenied"
                                           "</Code><Message>Access Denied</Message></Error>", {}});
  store.Route("GET", "/bucket/missing key", Reply{404, "<Error><Message>gone</Message></Error>", {}});
  store.Route("GET", "/bucket/broken", Reply{500, longText, {{"Content-Type", "text/plain"}}});
  store.Route("GET", "/bucket/open", Reply{503, "<Message>Slow Down", {}});
  store.Route("GET", "/bucket/moved", Reply{301, "", {{"Location", "/bucket/elsewhere"}}});
  store.Route("GET", "/bucket/elsewhere", Reply{200, "x", {}});
  store.Route("GET", "/bad-xml", Reply{200, "<ListBucketResult><IsTruncated>maybe</IsTruncated>"
                                            "</ListBucketResult>", {}});
  store.Route("GET", "/not-xml", Reply{200, "{}", {}});
  const S3 s = storeAt(store.Base());
  const base::Context ctx;
  auto list = [&](const char* bucket) {
    return [&s, &ctx, bucket] {
      s.List(ctx, bucket, "p/", [](const std::string&, std::int64_t, const std::string&) {});
    };
  };
  auto get = [&](const char* key) { return [&s, &ctx, key] { s.GetBytes(ctx, "bucket", key); }; };

  EXPECT_EQ(ErrorOf(list("denied")), "GET /denied: HTTP 403 Access Denied");
  EXPECT_EQ(ErrorOf(get("missing key")), "bucket/missing key: object not found");
  EXPECT_EQ(ErrorOf(get("broken")),
            "GET /bucket/broken: HTTP 500 " + std::string(2045, 'x'));
  EXPECT_EQ(ErrorOf(get("open")), "GET /bucket/open: HTTP 503 Slow Down");
  EXPECT_EQ(ErrorOf(get("moved")),
            "GET /bucket/moved: HTTP 301, a redirect to /bucket/elsewhere; redirects are not "
            "followed");
  EXPECT_TRUE(store.Requests("GET", "/bucket/elsewhere").empty());
  EXPECT_EQ(ErrorOf(list("bad-xml")),
            "listing bad-xml/p/: IsTruncated \"maybe\" is not true or false");
  EXPECT_EQ(ErrorOf(list("not-xml")),
            "listing not-xml/p/: the store's answer is not a listing (it begins \"{}\")");

  try {
    s.Get(ctx, "bucket", "missing key");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, errObjectNotFound));
  }
  try {
    s.Get(ctx, "bucket", "broken");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_FALSE(base::Is(e, errObjectNotFound));
  }
  // No key in any text.
  for (const std::string& text : {ErrorOf(list("denied")), ErrorOf(get("broken"))}) {
    EXPECT_FALSE(base::Contains(text, s.SecretKey));
    EXPECT_FALSE(base::Contains(text, s.AccessKey));
  }
}

TEST(S3, TheContextEndsARequest) {
  FakeControlPlane store;
  store.Route("GET", "/bucket/slow", Reply{200, "late", {}, std::chrono::seconds(3)});
  const S3 s = storeAt(store.Base());
  const base::CancelContext ctx = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  EXPECT_THROW(s.GetBytes(ctx.ctx, "bucket", "slow"), base::DeadlineExceeded);
}

TEST(S3, ReadsFromS3rver) {
  velx::testing::S3rver server("vols");
  const std::string body = "block bytes \x01\x02";
  server.Put("vol/0000002a", body,
             {{"s3backer-hmac", "\"0123abcd\""},
              {"s3backer-filesize", "4194304"},
              {"s3backer-blocksize", "4096"}},
             "deflate, encrypt-AES128-CBC");
  for (int i = 0; i < 1005; ++i) server.Put("many/" + BlockName(i), "x");
  const auto s = NewS3(server.Endpoint(), "", "S3RVER", "S3RVER");
  const base::Context ctx;

  std::vector<std::string> keys;
  s->List(ctx, "vols", "many/", [&](const std::string& key, std::int64_t size, const std::string&) {
    EXPECT_EQ(size, 1);
    keys.push_back(key);
  });
  ASSERT_EQ(keys.size(), 1005u);  // pages of 1000 and 5
  EXPECT_EQ(keys.front(), "many/00000000");
  EXPECT_EQ(keys.back(), "many/000003ec");

  const GetResult got = s->Get(ctx, "vols", "vol/0000002a");
  EXPECT_EQ(got.Size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(got.ContentEncoding, "deflate, encrypt-AES128-CBC");
  std::string listed;
  s->List(ctx, "vols", "vol/",
          [&](const std::string&, std::int64_t, const std::string& etag) { listed = etag; });
  EXPECT_EQ(got.ETag.size(), 32u);  // the MD5 s3rver gives, quotes removed
  EXPECT_EQ(got.ETag, listed);
  EXPECT_EQ(testing::ReadAll(*got.Body), body);
  const std::map<std::string, std::string> meta = {
      {"s3backer-blocksize", "4096"}, {"s3backer-filesize", "4194304"}, {"s3backer-hmac", "\"0123abcd\""}};
  EXPECT_EQ(got.Meta, meta);

  const auto [again, bytes] = s->GetBytes(ctx, "vols", "vol/0000002a");
  EXPECT_EQ(bytes, body);
  EXPECT_EQ(again.ETag, got.ETag);
  EXPECT_EQ(ErrorOf([&] { s->GetBytes(ctx, "vols", "vol/00000000"); }),
            "vols/vol/00000000: object not found");
}

}  // namespace
}  // namespace velx::exports
