#include "dlpc900/support/value.hpp"

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {
namespace {

TEST(PythonStr, ScalarsAsPythonPrintsThemContainersAsJson) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-42), "-42"},
      {Value(2.0), "2.0"},
      {Value(1e16), "1e+16"},
      {Value("名称 "), "名称 "},
      {Value(Timestamp{"2026-01-02 10:00:00+08:00", true}), "2026-01-02 10:00:00+08:00"},
      {Value(List{1, "é", Value()}), "[1, \"é\", null]"},
      {Value(Map{{"k", 1.5}}), "{\"k\": 1.5}"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(c.v), c.text) << c.text;

  for (const auto& c : cases) {
    if (c.v.is_list() || c.v.is_map() || c.v.is_timestamp()) continue;
    EXPECT_EQ(py_str_scalar(c.v), c.text);
  }
  const std::pair<Value, const char*> refused[] = {
      {Value(List{}), "expected text, not 'list'"},
      {Value(Map{}), "expected text, not 'dict'"},
      {Value(Timestamp{"2026-01-02", false}), "expected text, not 'date'"}};
  for (const auto& [v, text] : refused) {
    try {
      py_str_scalar(v);
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

}  // namespace
}  // namespace dlpc900::support
