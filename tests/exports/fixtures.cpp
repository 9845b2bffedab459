/*
 * Sends the jobs to the Python script as JSON on standard input and parses its output, while hex
 * helpers convert the bytes. A non-zero exit fails the test and yields an empty array, so check
 * the size before indexing.
 */
#include "exports/fixtures.h"

#include <gtest/gtest.h>

#include "exports/format.h"
#include "support/run_program.h"

namespace velx::exports::testing {

base::Json Blockgen(const base::Json& jobs) {
  velx::testing::ProgramOptions options;
  options.stdinMode = velx::testing::Stdin::kBytes;
  options.input = base::Json{{"jobs", jobs}}.dump();
  velx::testing::ProgramResult r =
      velx::testing::RunProgram("/usr/bin/python3", {EXPORTS_BLOCKGEN}, options);
  EXPECT_EQ(r.exitCode, 0) << r;
  if (r.exitCode != 0) return base::Json::array();
  return base::ParseJSON(r.out).at("results");
}

std::string Unhex(const base::Json& hex) { return ParseHex(hex.get<std::string>()).value(); }

std::string ToHex(std::string_view bytes) { return Hex(bytes); }

}  // namespace velx::exports::testing
