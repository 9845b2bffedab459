#include "base/url.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::base {
namespace {

TEST(URL, ParsesTheParts) {
  URL u = ParseURL("HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(u.Scheme, "https");
  ASSERT_TRUE(u.User.has_value());
  EXPECT_EQ(u.User->Username, "user");
  EXPECT_EQ(u.User->Password, "p@ss");
  EXPECT_TRUE(u.User->HasPassword);
  EXPECT_EQ(u.Host, "Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path, "/a b/c");
  EXPECT_EQ(u.RawPath, "");
  EXPECT_EQ(u.RawQuery, "x=1&y=2");
  EXPECT_EQ(u.Fragment, "frag");
  EXPECT_EQ(u.String(), "https://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(u.Redacted(), "https://user:xxxxx@Example.com:8443/a%20b/c?x=1&y=2#frag");
  EXPECT_EQ(u.Query(), (Values{{"x", {"1"}}, {"y", {"2"}}}));

  u = ParseURL("http://[::1]:8080/x");
  EXPECT_EQ(u.Host, "[::1]:8080");
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "8080");
  EXPECT_FALSE(u.User.has_value());

  u = ParseURL("http://[fe80::1%25en0]/");
  EXPECT_EQ(u.Host, "[fe80::1%en0]");
  EXPECT_EQ(u.Hostname(), "fe80::1%en0");
  EXPECT_EQ(u.String(), "http://[fe80::1%25en0]/");

  u = ParseURL("http://h:/");
  EXPECT_EQ(u.Hostname(), "h");
  EXPECT_EQ(u.Port(), "");

  u = ParseURL("/v1/volumes?limit=5");
  EXPECT_EQ(u.Scheme, "");
  EXPECT_EQ(u.Host, "");
  EXPECT_EQ(u.Path, "/v1/volumes");
  EXPECT_EQ(u.RawQuery, "limit=5");
  EXPECT_FALSE(u.IsAbs());

  u = ParseURL("example.com/x");
  EXPECT_EQ(u.Host, "");
  EXPECT_EQ(u.Path, "example.com/x");

  u = ParseURL("localhost:8080");  // Go reads a scheme and an opaque part
  EXPECT_EQ(u.Scheme, "localhost");
  EXPECT_EQ(u.Opaque, "8080");

  u = ParseURL("mailto:someone@example.com");
  EXPECT_EQ(u.Opaque, "someone@example.com");
  EXPECT_EQ(u.String(), "mailto:someone@example.com");

  u = ParseURL("http://x/a%2Fb");
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.RawPath, "/a%2Fb");
  EXPECT_EQ(u.String(), "http://x/a%2Fb");

  u = ParseURL("http://u@h");
  ASSERT_TRUE(u.User.has_value());
  EXPECT_FALSE(u.User->HasPassword);
  EXPECT_EQ(u.Redacted(), "http://u@h");
}

TEST(URL, WritesTheStandardForm) {
  for (const char* text : {"file:///tmp/x", "http:/x", "http://h", "http://h/", "http://h?",
                           "//h/p", "https://h/a?b=c#d%20e", "./a:b"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseURL(text).String(), text);
  }
  EXPECT_EQ(ParseURL("http://h/p#").String(), "http://h/p");
  URL u;
  u.Scheme = "https";
  u.Host = "h.example";
  u.Path = "v1/a b?";
  u.RawQuery = EncodeQuery({{"q", {"x y"}}});
  EXPECT_EQ(u.String(), "https://h.example/v1/a%20b%3F?q=x+y");
  URL relative;
  relative.Path = "a:b";
  EXPECT_EQ(relative.String(), "./a:b");
}

TEST(URL, RefusesLikeGo) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"://x", R"(parse "://x": missing protocol scheme)"},
           Case{"http://a b.com/",
                R"(parse "http://a b.com/": invalid character " " in host name)"},
           Case{"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
           Case{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
           Case{"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
           Case{"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           Case{"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
           Case{"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
           Case{"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
           Case{"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
           Case{"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
       }) {
    SCOPED_TRACE(c.text);
    try {
      ParseURL(c.text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(URL, EscapesAndQueries) {
  EXPECT_EQ(QueryEscape("a b&c=d/\u00e9~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(PathUnescape("a+b%20"), "a+b ");
  EXPECT_THROW(QueryUnescape("%g0"), Error);
  EXPECT_EQ(EncodeQuery({{"b", {"2"}}, {"a", {"1", "x y"}}, {"c d", {""}}}), "a=1&a=x+y&b=2&c+d=");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(ParseQuery("x=1&y=2&x=3&&z"), (Values{{"x", {"1", "3"}}, {"y", {"2"}}, {"z", {""}}}));
  try {
    ParseQuery("a=1&b=%zz");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(invalid URL escape "%zz")");
  }
  EXPECT_THROW(ParseQuery("a=1;b=2"), Error);
  EXPECT_EQ(ParseURL("http://h/?a=1;b=2&c=3").Query(), (Values{{"c", {"3"}}}));
}

}  // namespace
}  // namespace velx::base
