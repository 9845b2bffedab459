// Text helpers of the parser (not part of its interface): Go's list forms and number parsing, as
// the parser's messages print values and parse flags the way the Go libraries do. Quoting,
// trimming and case come from base/quote.h and base/strings.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velx::cli::detail {

// A list of texts as Go's %#q prints it: [`a` `b`], back quotes where the text allows them.
std::string BackquoteList(const std::vector<std::string>& texts);

// A list of texts as Go's %v prints it: [a b].
std::string PlainList(const std::vector<std::string>& texts);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& out);

enum class IntStatus { kOk, kSyntax, kRange };
// Go's strconv.ParseInt with base 0 (0x, 0o, 0b and leading-0 prefixes, _ between digits) into
// a signed number of the given bit size.
IntStatus ParseInt(std::string_view text, int bits, std::int64_t& out);

// The edit distance of two texts, letter case ignored.
int Distance(std::string_view a, std::string_view b);

}  // namespace velx::cli::detail
