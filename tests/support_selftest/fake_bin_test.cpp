/*
 * Runs shell scripts whose PATH begins with a folder of fake programs, then checks both sides of a
 * call: the answer the script got and the record kept of it. A program is added with its answers
 * before the script runs, and its calls are read back by name afterwards.
 */
#include "support/fake_bin.h"

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace velx::testing {
namespace {

TEST(FakeBin, RecordsCallsAndAnswersPerCall) {
  FakeBin bin;
  // Two answers serve three calls: once the list is used up the last answer repeats, so both later
  // calls print "second" and exit with 2.
  bin.Add("limactl", FakeScript{{{"first\n", "", 0, {}}, {"second", "it's $bad\n", 2, {}}},
                                false,
                                {"LIMA_HOME", "LIMA_SSH_PORT_FORWARDER"}});
  ProgramOptions options;
  options.path = bin.PathWithFirst(kDefaultPath);
  options.env = {{"LIMA_HOME", "/tmp/lima home"}};
  auto r = RunProgram("/bin/sh",
                      {"-c",
                       "limactl start 'a b' \"it's\" '' '$(x)\\\"\n'; echo \"rc=$?\"; "
                       "limactl list; echo \"rc=$?\"; limactl; echo \"rc=$?\""},
                      options);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "first\nrc=0\nsecondrc=2\nsecondrc=2\n");
  EXPECT_EQ(r.err, "it's $bad\nit's $bad\n");

  auto calls = bin.Calls("limactl");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"start", "a b", "it's", "", "$(x)\\\"\n"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"list"}));
  EXPECT_TRUE(calls[2].args.empty());
  EXPECT_EQ(calls[0].Env("LIMA_HOME"), "/tmp/lima home");
  // LIMA_SSH_PORT_FORWARDER was asked for too, but it is not set in the child and so leaves no
  // entry.
  EXPECT_EQ(calls[0].env.size(), 1u);
}

TEST(FakeBin, RecordsStandardInputWhenAsked) {
  FakeBin bin;
  bin.Add("net", FakeScript{{}, true, {}});
  bin.Add("plain", FakeAnswer{"", "", 5, {}});
  ProgramOptions options;
  options.path = bin.PathWithFirst("");
  auto r = RunProgram("/bin/sh", {"-c", "printf 'x\\000y\\n' | net use; printf z | plain; echo $?"},
                      options);
  EXPECT_EQ(r.out, "5\n") << r;
  auto calls = bin.Calls("net");
  ASSERT_EQ(calls.size(), 1u);
  // The length is given because a plain literal would end at the NUL byte.
  EXPECT_EQ(calls[0].stdinData, std::string("x\0y\n", 4));
  EXPECT_EQ(bin.Calls("plain").size(), 1u);
  EXPECT_EQ(bin.Calls("plain")[0].stdinData, "");

  // Adding a program again forgets its calls.
  bin.Add("net");
  EXPECT_TRUE(bin.Calls("net").empty());
}

}  // namespace
}  // namespace velx::testing
