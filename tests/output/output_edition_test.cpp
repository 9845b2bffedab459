#include <sstream>

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "output/output.h"

namespace velx::output {
namespace {

// The root command gives every printer the edition's rewriter: the sentence follows the
// edition, the values filled into it are printed as they are.
TEST(PrinterEditionTest, NoticeRewritesItsFormatNotItsArguments) {
  std::ostringstream out;
  Printer p{&out, "table", false, edition::CommandText};
  p.Notice("run `velx auth login` to sign in as %s", "velx");
  p.Done(nullptr, "keys are in ~/.velx/%s", "velx-7.key");
  if (edition::SelfHosted()) {
    EXPECT_EQ(out.str(),
              "run `velx-sh auth login` to sign in as velx\n"
              "keys are in ~/.velx-selfhosted/velx-7.key\n");
  } else {
    EXPECT_EQ(out.str(),
              "run `velx auth login` to sign in as velx\n"
              "keys are in ~/.velx/velx-7.key\n");
  }
}

}  // namespace
}  // namespace velx::output
