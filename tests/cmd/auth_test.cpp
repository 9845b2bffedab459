/*
 * Checks two readers with tables of rows: one splits an enrolment link or a bare code into code,
 * API base and fingerprint, the other takes an e-mail and an operator flag from a parsed JSON
 * answer. Both loops run the row's input once under its label and compare field by field, so a
 * failure names the row and the field.
 */
#include "cmd/auth.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velx::cmd {
namespace {

TEST(ParseEnrolLinkTest, LinksOfBothSchemesAndBareCodes) {
  struct Case {
    const char* label;
    std::string text;
    EnrolLinkParts want;  // an empty code: refused
  };
  // Scheme letters match in either case but the host does not, and of a repeated parameter the
  // first value counts (c1, not c2). Blanks around the text go before a bare code is measured:
  // "velx-ABCDEFG" has 12 characters and passes, one fewer is refused.
  const Case cases[] = {
      {"link",
       "vellumix://enroll?code=abc&api=https://cp&ca=AA:BB",
       {"abc", "https://cp", "AA:BB"}},
      {"other scheme, capitals, blanks, a path",
       "  VELLUMIX-SELFHOSTED://enroll/x?ca=1&code=c1&code=c2  ",
       {"c1", "", "1"}},
      {"link without a code", "vellumix://enroll?api=https://cp", {"", "https://cp", ""}},
      {"host in capitals", "vellumix://ENROLL?code=abc", {}},
      {"another host", "vellumix://login?code=abc", {}},
      {"link that does not parse", "vellumix://enroll?code=%zz", {}},
      {"scheme without slashes", "vellumix:enroll?code=velx-ABCDEFGH", {}},
      {"code of 12", " velx-ABCDEFG ", {"velx-ABCDEFG", "", ""}},
      {"code of 11", "velx-ABCDEF", {}},
      {"prefix in capitals", "VELX-ABCDEFG", {}},
      {"API token", "velx_abcdefghijkl", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EnrolLinkParts got = parseEnrolLink(c.text);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.apiBase, c.want.apiBase);
    EXPECT_EQ(got.fingerprint, c.want.fingerprint);
  }
}

TEST(WhoamiIdentityTest, TheOperatorFlagOnlyFromABoolean) {
  struct Case {
    const char* label;
    base::Json answer;
    std::string email;
    std::optional<bool> isOperator;
  };
  // Text "true" and null leave the flag unset, which must stay distinct from false. A numeric
  // e-mail becomes its text, 5 giving "5".
  const Case cases[] = {
      {"operator", {{"email", "a@x.test"}, {"is_admin", true}}, "a@x.test", true},
      {"customer", {{"email", "a@x.test"}, {"is_admin", false}}, "a@x.test", false},
      {"no flag", {{"email", "a@x.test"}}, "a@x.test", std::nullopt},
      {"flag as text", {{"is_admin", "true"}}, "", std::nullopt},
      {"e-mail as a number", {{"email", 5}, {"is_admin", nullptr}}, "5", std::nullopt},
      {"no object", base::Json::array({1}), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Identity id = whoamiIdentity(c.answer);
    EXPECT_EQ(id.email, c.email);
    EXPECT_EQ(id.isOperator, c.isOperator);
  }
}

}  // namespace
}  // namespace velx::cmd
