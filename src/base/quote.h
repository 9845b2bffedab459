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
// and isolates (U+202A-U+202E, U+2066-U+2069) escaped as Quote writes them (\t, \x1b, \x00,
// \u009b, \u202e), every other byte as it stands, so a text from outside data can neither drive
// a terminal nor reorder what is shown around it. A lone byte from 0x80 to 0x9F (a C1 control in
// a terminal's 8-bit modes) is written as \xNN. The whole text is kept: a NUL is shown, not an
// end. The ASCII control characters in keep (such as "\n\t" for a text of several lines) are
// written as they are.
std::string EscapeControls(std::string_view text, std::string_view keep = {});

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
