/*
 * Writes command results to a stream as aligned text, tab-separated plain lines or JSON. Each
 * Print method that takes a raw value follows the same path: JSON output prefers that value and
 * otherwise builds one from the displayed strings, and the text formats join escaped cells with
 * tabs. For the table format, the joined text then goes through ColumnWriter, which replaces the
 * tabs with padding. JSON and aligned text are written by WriteChecked, which throws on failure,
 * whereas plain lines use writeLine, which ignores it.
 */
#include "output/output.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/errors.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velx::output {
namespace {

constexpr std::size_t kTableGap = 2;
constexpr std::size_t kKVGap = 1;

// Lines split at tabs into cells and aligned as columns. Every cell that a tab ends belongs
// to a column; the text after a line's last tab is printed unpadded. Over each run of
// consecutive lines that have a cell in a column, the column is as wide as its widest cell
// (in terminal columns) plus the gap, so a line without that cell starts the next run afresh.
class ColumnWriter {
 public:
  // text is one or more lines, each ended by a newline.
  ColumnWriter(std::string_view text, std::size_t gap) : m_gap(gap) {
    // Without this, the final newline would split off an extra empty line. It needs non-empty
    // text, which alignColumns ensures.
    text.remove_suffix(1);
    for (const std::string& line : base::Split(text, "\n")) {
      m_lines.push_back(base::Split(line, "\t"));
    }
  }

  std::string Format() {
    formatColumn(0, m_lines.size());
    // The result is moved out, so an instance formats once.
    return std::move(m_out);
  }

 private:
  bool hasCell(std::size_t line, std::size_t column) const {
    // The last piece of a line has no tab after it and is no cell: a line split into "a" and "b"
    // has a cell in column 0 only.
    return column + 1 < m_lines[line].size();
  }

  // Handles one column over the lines from line0 up to line1, then calls itself for the next
  // column within each run. The number of widths on the stack is the column number, so each push
  // needs its pop. With gap 2, the first cells "ID" and "12345" give a width of 5 + 2 = 7, and
  // "ID" gets 5 spaces.
  void formatColumn(std::size_t line0, std::size_t line1) {
    const std::size_t column = m_widths.size();
    for (std::size_t at = line0; at < line1; ++at) {
      if (!hasCell(at, column)) continue;
      // Lines before the run go out first, with only the outer columns' widths, which keeps the
      // output in order.
      writeLines(line0, at);
      line0 = at;
      std::size_t width = 0;
      for (; at < line1 && hasCell(at, column); ++at) {
        width = std::max(width, base::DisplayWidth(m_lines[at][column]) + m_gap);
      }
      m_widths.push_back(width);
      formatColumn(line0, at);
      m_widths.pop_back();
      // The loop's own step now passes over the line at this index. That loses nothing: it lacks
      // the cell or is the end, and line0 still points to it, so a later writeLines prints it.
      line0 = at;
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::vector<std::string>& cells = m_lines[i];
      for (std::size_t j = 0; j < cells.size(); ++j) {
        m_out += cells[j];
        // A line written here has a cell for each width on the stack, so the text after its last
        // tab finds no width and stays unpadded.
        if (j < m_widths.size()) {
          std::size_t w = base::DisplayWidth(cells[j]);
          if (w < m_widths[j]) m_out.append(m_widths[j] - w, ' ');
        }
      }
      m_out += '\n';
    }
  }

  std::size_t m_gap;
  std::vector<std::vector<std::string>> m_lines;
  std::vector<std::size_t> m_widths;
  std::string m_out;
};

std::string alignColumns(const std::string& text, std::size_t gap) {
  if (text.empty()) return "";
  return ColumnWriter(text, gap).Format();
}

// The cells of a row as shown, joined by tabs.
std::string shownRow(const Row& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += '\t';
    line += Shown(row[i]);
  }
  return line;
}

}  // namespace

Format Parse(std::string_view name) {
  // Names match in either case, so "JSON" gives "json"; the error quotes the name as it was typed.
  std::string f = base::ToLower(name);
  if (f.empty()) return std::string(kTable);
  if (f == kJSON || f == kPlain || f == kTable) return f;
  throw base::Error(base::Sprintf("unknown output format %q (table, json, plain)", name));
}

std::string Shown(std::string_view text) { return base::EscapeControls(text); }

std::string ShownLines(std::string_view text) { return base::EscapeControls(text, "\n\t"); }

std::string ShownArgument(std::string_view text) { return base::EscapeControls(text, "\n"); }

bool Printer::silent() const { return Quiet || Format == kJSON; }

std::string Printer::rewrite(std::string_view format) const {
  // Text is optional; without it the format comes back unchanged.
  return Text ? Text(format) : std::string(format);
}

void Printer::writeLine(const std::string& line) const {
  // Notices and plain lines are best effort: a closed pipe must not turn a finished command
  // into a failure.
  W->write(line.data(), static_cast<std::streamsize>(line.size()));
  W->flush();
  // Resets the error state, so that a failed notice does not linger on the shared stream.
  W->clear();
}

void WriteChecked(std::ostream& w, std::string_view text) {
  // An earlier failure is cleared first so that it is not blamed on this text. The flush has to
  // precede the test, since a buffered write may fail only when it is flushed.
  w.clear();
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  w.flush();
  if (!w) {
    w.clear();
    throw base::Error("write error: the output could not be written");
  }
}

void Printer::PrintJSON(const base::Json& value) const {
  WriteChecked(*W,
               base::WriteJSON(value, {.indent = 2, .escapeHTML = false, .finalNewline = true}));
}

void Printer::PrintJSON(const base::OrderedJson& record) const {
  WriteChecked(*W,
               base::WriteJSON(record, {.indent = 2, .escapeHTML = false, .finalNewline = true}));
}

void Printer::PrintTable(const std::vector<std::string>& heads, const std::vector<Row>& rows,
                         const base::Json& raw) const {
  if (Format == kJSON) {
    if (!raw.is_null()) return PrintJSON(raw);
    base::Json list = base::Json::array();
    for (const Row& row : rows) {
      base::Json obj = base::Json::object();
      // The shorter of heads and row sets the count: surplus cells are dropped, and a heading
      // without a cell gets no key.
      for (std::size_t i = 0; i < heads.size() && i < row.size(); ++i) obj[heads[i]] = row[i];
      list.push_back(std::move(obj));
    }
    return PrintJSON(list);
  }
  if (Format == kPlain) {
    for (const Row& row : rows) {
      // Plain output has no heading line and skips empty rows. In a table an empty row prints as a
      // blank line and ends the run of aligned columns.
      if (row.empty()) continue;
      writeLine(shownRow(row) + "\n");
    }
    return;
  }
  std::string text;
  if (!heads.empty()) {
    std::vector<std::string> upper;
    upper.reserve(heads.size());
    for (const std::string& h : heads) upper.push_back(base::ToUpper(h));
    text += shownRow(upper) + "\n";
  }
  for (const Row& row : rows) text += shownRow(row) + "\n";
  WriteChecked(*W, alignColumns(text, kTableGap));
}

void Printer::PrintKV(const std::vector<Pair>& pairs, const base::Json& raw) const {
  if (Format == kJSON) {
    if (!raw.is_null()) return PrintJSON(raw);
    base::Json obj = base::Json::object();
    // A repeated key keeps only its last value here, while the text formats print each pair.
    for (const auto& [key, value] : pairs) obj[key] = value;
    return PrintJSON(obj);
  }
  if (Format == kPlain) {
    for (const auto& [key, value] : pairs) {
      writeLine(Shown(key) + "\t" + ShownArgument(value) + "\n");
    }
    return;
  }
  std::string text;
  // The colon belongs to the cell and counts in its width: beside "status:" the column is 7 + 1 =
  // 8 wide, so "id:" gets 5 spaces.
  for (const auto& [key, value] : pairs) text += Shown(key) + ":\t" + ShownArgument(value) + "\n";
  WriteChecked(*W, alignColumns(text, kKVGap));
}

void Printer::PrintText(std::string_view text, const base::Json& raw) const {
  if (Format == kJSON) {
    if (!raw.is_null()) return PrintJSON(raw);
    return PrintJSON(base::Json{{"output", std::string(text)}});
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Text made only of newlines prints nothing. The JSON form above keeps the text with its
  // newlines.
  if (text.empty()) return;
  writeLine(ShownLines(text) + "\n");
}

void Printer::doneJSON(const base::Json& raw) const {
  if (!raw.is_null()) return PrintJSON(raw);
  PrintJSON(base::Json{{"ok", true}});
}

std::string Str(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "";
    case base::Json::value_t::boolean:
      return value.get<bool>() ? "yes" : "no";
    case base::Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      // Unsigned values have their own case because those above the signed 64-bit maximum would
      // not survive the conversion above.
      return std::to_string(value.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return base::FormatNumber(value.get<double>());
    case base::Json::value_t::string:
      return value.get<std::string>();
    case base::Json::value_t::object:
      return base::WriteJSON(value, {.indent = -1, .escapeHTML = true, .finalNewline = false});
    case base::Json::value_t::array: {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",";
        // Elements go through Str again, so nested arrays flatten: [[1,2],3] becomes "1,2,3", and
        // a null element leaves an empty place between commas.
        out += Str(value[i]);
      }
      return out;
    }
    default:
      return base::WriteJSON(value);
  }
}

std::string Bytes(const base::Json& value) {
  if (!value.is_number()) return Str(value);
  double n = value.get<double>();
  // Negative numbers land here too and keep the unit B, whatever their size.
  if (n < 1000) {
    // The whole part, cut toward zero.
    return base::FormatNumber(std::trunc(n)) + " B";
  }
  static constexpr std::array<std::string_view, 5> kUnits{"kB", "MB", "GB", "TB", "PB"};
  double v = n / 1000;
  std::size_t unit = 0;
  // 1,500,000 starts as 1500 kB and is divided once more to "1.5 MB". The unit check stops at the
  // last entry, so 5e18 prints as "5000.0 PB".
  while (v >= 1000 && unit + 1 < kUnits.size()) {
    v /= 1000;
    ++unit;
  }
  return base::Sprintf("%.1f %s", v, kUnits[unit]);
}

std::vector<std::string> Keys(const base::Json& object) {
  std::vector<std::string> keys;
  // Anything but an object, null included, gives an empty list.
  if (!object.is_object()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace velx::output
