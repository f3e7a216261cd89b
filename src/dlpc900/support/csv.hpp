#pragma once
// CSV text as Python's csv module writes and reads it with its default dialect: minimal quoting
// (a field is quoted only when it holds the delimiter, the quote character or a line break, and
// quote characters inside are doubled), "\r\n" line ends unless told otherwise. A field that
// starts the text with a byte-order mark is quoted too, so that the reader keeps the mark.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dlpc900::support {

struct CsvWriteOptions {
  char delimiter = ',';
  char quote_char = '"';
  std::string line_terminator = "\r\n";
  bool byte_order_mark = false;  // start the text with the UTF-8 byte-order mark
};

// Collects rows into one text, which the caller then writes (usually with atomic_write).
class CsvWriter {
 public:
  explicit CsvWriter(CsvWriteOptions options = {});

  void write_row(std::span<const std::string> fields);
  void write_row(std::initializer_list<std::string_view> fields);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }
  // Hands over the text so far; what follows is written as its continuation (a writer that
  // streams a long table in pieces gets the same bytes as one that writes it whole).
  std::string flush() {
    flushed_ = true;
    return std::exchange(text_, std::string());
  }

 private:
  void append_field(std::string_view field, bool only_field);

  CsvWriteOptions options_;
  std::string text_;
  bool flushed_ = false;  // text_ no longer starts the output
};

// Cell texts as str() writes them: "True"/"False", repr floats, decimal integers.
std::string csv_cell(bool value);
std::string csv_cell(double value);
std::string csv_cell(std::int64_t value);
inline std::string csv_cell(int value) { return csv_cell(static_cast<std::int64_t>(value)); }

// Splits CSV text into rows of fields (comma delimiter, '"' quotes, doubled quotes inside quoted
// fields, line breaks inside quoted fields kept). A leading UTF-8 byte-order mark is skipped. Line
// ends may be "\r\n", "\n" or "\r"; a blank line gives an empty row, as Python's reader does, so
// callers that ignore blank lines can tell them apart.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

}  // namespace dlpc900::support
