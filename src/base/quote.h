// Go's strconv quoting, the form of %q.
#pragma once

#include <string>
#include <string_view>

namespace velx::base {

// text in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for other control
// bytes, 0x7F and each invalid UTF-8 byte, \uNNNN or \UNNNNNNNN for other characters that are not
// printable; printable UTF-8 stays as it is.
std::string Quote(std::string_view text);

// text with its control characters (C0, DEL and C1) and the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069) escaped as Quote writes them (\t, \x1b,
// \u009b, \u202e) and every other byte as it stands, so a name from outside data can neither
// drive a terminal nor show itself reordered.
// A lone byte from 0x80 to 0x9F (a C1 control in a terminal's 8-bit modes) is written as \xNN.
std::string EscapeControls(std::string_view text);

// A character in single quotes with the same escapes (Go's strconv.QuoteRune, the %q of an
// integer).
std::string QuoteRune(char32_t r);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space. The
// non-printable set is a compact table of the control, format, separator, private-use and
// noncharacter ranges; unassigned code points count as printable.
bool IsPrint(char32_t r);

// The quoting of Go's time package in its error texts (durations and times): in double quotes,
// " and \ escaped with a backslash, every byte below a blank or from 0x80 up as \xNN.
std::string QuoteTimeValue(std::string_view text);

}  // namespace velx::base
