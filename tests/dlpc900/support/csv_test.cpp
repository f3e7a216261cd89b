/*
 * Checks the CSV writer's exact bytes, the reader's parsing, and that reading undoes writing. Rows
 * accumulate in the writer through write_row and come out through text() or take(). Quoting can
 * depend on a field's place in the output, so the order of writes matters.
 */
#include "dlpc900/support/csv.hpp"

#include <gtest/gtest.h>

namespace dlpc900::support {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvWriter, QuotesMinimallyLikePython) {
  CsvWriter w;
  w.write_row({"a", "b,c", "say \"hi\"", "line\nbreak", "cr\rx", "", " sp "});
  // A lone empty field is written as "" so that it reads back as one field; a row without fields
  // is a bare line ending.
  w.write_row({""});
  w.write_row(std::span<const std::string>{});
  EXPECT_EQ(w.text(),
            "a,\"b,c\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\rx\",, sp \r\n\"\"\r\n\r\n");
}

TEST(CsvWriter, ByteOrderMarkAndLineTerminator) {
  CsvWriter w({.line_terminator = "\n", .byte_order_mark = true});
  const std::vector<std::string> row = {
      csv_cell(true), csv_cell(false), csv_cell(0.1), csv_cell(100.0), csv_cell(std::int64_t{-7}),
      "通道"};
  w.write_row(row);
  EXPECT_EQ(w.take(), "\xEF\xBB\xBFTrue,False,0.1,100.0,-7,通道\n");
}

TEST(CsvWriter, FirstFieldStartingWithAByteOrderMarkIsQuotedAndKept) {
  CsvWriter plain;
  // Unquoted at byte 0, this mark would be read as the file's own and dropped; later fields need
  // no quotes for it.
  plain.write_row({"\uFEFFindex", "\uFEFF"});
  plain.write_row({"\uFEFFagain"});
  EXPECT_EQ(plain.text(), "\"\uFEFFindex\",\uFEFF\r\n\uFEFFagain\r\n");
  EXPECT_EQ(read_csv(plain.text()), (Rows{{"\uFEFFindex", "\uFEFF"}, {"\uFEFFagain"}}));
  // After the file's own mark the field is safe as it is.
  CsvWriter marked({.byte_order_mark = true});
  marked.write_row({"\uFEFFindex"});
  EXPECT_EQ(marked.text(), "\uFEFF\uFEFFindex\r\n");
  EXPECT_EQ(read_csv(marked.text()), (Rows{{"\uFEFFindex"}}));
}

// Text after a closing quote joins the field, and the end of input closes a quote still open.
TEST(CsvReader, ReadsWhatPythonReads) {
  // Python: csv.reader(io.StringIO(text, newline="")).
  EXPECT_EQ(read_csv("a,\"b,\"\"c\"\"\",\n\n\"x\ny\"z,w\r\nlast,\"open"),
            (Rows{{"a", "b,\"c\"", ""}, {}, {"x\nyz", "w"}, {"last", "open"}}));
  EXPECT_EQ(read_csv("\xEF\xBB\xBFindex,width_us\r\n1,20\r\n"),
            (Rows{{"index", "width_us"}, {"1", "20"}}));
  EXPECT_EQ(read_csv(""), Rows{});
  EXPECT_EQ(read_csv("a\rb"), (Rows{{"a"}, {"b"}}));
}

TEST(CsvReader, RoundTripsWriterOutput) {
  const Rows rows = {{"x", "a,b", "q\"q", "multi\r\nline", ""}, {""}, {"1", "2"}};
  CsvWriter w;
  for (const auto& row : rows) w.write_row(row);
  EXPECT_EQ(read_csv(w.text()), rows);
}

}  // namespace
}  // namespace dlpc900::support
