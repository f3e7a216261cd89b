/*
 * Builds CSV text row by row in memory and parses such text back into rows. On the writing side,
 * each row passes its fields through one quoting decision, which also looks at whether the field
 * is alone in its row and whether it starts the output. The reader is a state machine over single
 * characters that accepts malformed quoting instead of raising. It knows only the comma and the
 * double quote, whatever delimiter or quote character a writer was given.
 */
#include "dlpc900/support/csv.hpp"

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}

CsvWriter::CsvWriter(CsvWriteOptions options) : options_(std::move(options)) {
  if (options_.byte_order_mark) text_ += kByteOrderMark;
}

// Scans the field first and copies it unchanged unless something in it needs quotes. With the
// default options a"b becomes "a""b" in quotes, while a b stays as it is.
void CsvWriter::append_field(std::string_view field, bool only_field) {
  bool quote = false;
  for (char c : field) {
    if (c == options_.delimiter || c == options_.quote_char || c == '\r' || c == '\n' ||
        options_.line_terminator.find(c) != std::string::npos) {
      quote = true;
      break;
    }
  }
  // A row made of one empty field would otherwise read back as a blank line, and a byte-order
  // mark that starts the text would be taken for the file's own and dropped.
  if (field.empty() && only_field) quote = true;
  // Only the very first field of the output can meet this: later ones find text before them or,
  // after a flush(), the flag set. With the byte_order_mark option the text already starts with a
  // mark, and the reader drops just that one.
  if (text_.empty() && !flushed_ && field.starts_with(kByteOrderMark)) quote = true;
  if (!quote) {
    text_ += field;
    return;
  }
  text_ += options_.quote_char;
  for (char c : field) {
    if (c == options_.quote_char) text_ += c;
    text_ += c;
  }
  text_ += options_.quote_char;
}

void CsvWriter::write_row(std::span<const std::string> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text_ += options_.delimiter;
    // A single empty field is written as "" so that it reads back as a row of one field, not as an
    // empty row.
    append_field(fields[i], fields.size() == 1);
  }
  text_ += options_.line_terminator;
}

void CsvWriter::write_row(std::initializer_list<std::string_view> fields) {
  size_t i = 0;
  for (std::string_view field : fields) {
    if (i++ > 0) text_ += options_.delimiter;
    append_field(field, fields.size() == 1);
  }
  text_ += options_.line_terminator;
}

std::string csv_cell(bool value) { return value ? "True" : "False"; }
std::string csv_cell(double value) { return repr_float(value); }
std::string csv_cell(std::int64_t value) { return std::to_string(value); }

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  State state = State::StartRecord;

  auto end_field = [&] {
    row.push_back(std::move(field));
    // A moved-from string has no guaranteed content, so it is emptied before the next field is
    // collected.
    field.clear();
  };
  auto end_record = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };

  size_t i = 0;
  // Line ends advance `i` by `step` and continue; other characters fall through to the ++i at the
  // bottom. Inside quotes no line end is looked for, so "\r\n" there is kept as two characters.
  while (i < text.size()) {
    const char c = text[i];
    const bool line_end = c == '\r' || c == '\n';
    // "\r\n" is one line end.
    const size_t step = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    switch (state) {
      case State::StartRecord:
        if (line_end) {
          end_record();  // blank line
          i += step;
          continue;
        }
        // `i` stays put, so the character that opens a record gets the same treatment as one that
        // follows a comma.
        state = State::StartField;
        continue;  // same character, now as the start of a field
      case State::StartField:
        if (line_end) {
          end_field();
          end_record();
          state = State::StartRecord;
          i += step;
          continue;
        }
        if (c == '"') {
          state = State::InQuoted;
        } else if (c == ',') {
          end_field();
        } else {
          field += c;
          state = State::InField;
        }
        break;
      case State::InField:
        if (line_end) {
          end_field();
          end_record();
          state = State::StartRecord;
          i += step;
          continue;
        }
        if (c == ',') {
          end_field();
          state = State::StartField;
        } else {
          field += c;
        }
        break;
      case State::InQuoted:
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else {
          field += c;
        }
        break;
      case State::QuoteInQuoted:
        // A quote seen inside quotes is only understood from the next character: a second quote
        // stands for one literal quote, while a comma or line end shows that the first one closed
        // the field.
        if (c == '"') {
          field += c;
          state = State::InQuoted;
        } else if (c == ',') {
          end_field();
          state = State::StartField;
        } else if (line_end) {
          end_field();
          end_record();
          state = State::StartRecord;
          i += step;
          continue;
        } else {
          // Text after a closing quote is kept, as the lenient reader does.
          field += c;
          state = State::InField;
        }
        break;
    }
    ++i;
  }
  // Last line without a line end (an unterminated quoted field keeps what it holds).
  if (state != State::StartRecord) {
    // Text ending in a comma stops in StartField, so "a," yields two fields, the second empty.
    // After a final line end the state is StartRecord and no extra row appears.
    end_field();
    end_record();
  }
  return rows;
}

}  // namespace dlpc900::support
