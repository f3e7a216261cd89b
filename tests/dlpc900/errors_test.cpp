/*
 * Pins the text and the structured forms of the error types, since logs and callers depend on
 * both. Context given to a DmdError appears in what() as a short list and in as_json() and
 * as_dict() as a fixed set of keys. The remaining tests cover the hierarchy of the transport
 * errors and the recovery notes that can be attached to an error after it was built.
 */
#include "dlpc900/errors.hpp"

#include <gtest/gtest.h>

#include "dlpc900/support/json.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {
namespace {

TEST(DmdErrorText, ContextItemsInOrder) {
  struct Case {
    DmdError error;
    std::string text;
  };
  // A command of 0 is shown because it was given, while an empty operation and a false retryable
  // are left out. The suggestion stays out of the text altogether, and commands print as four
  // upper-case hex digits.
  Case cases[] = {
      {DmdError("m"), "m"},
      {DmdError("m", {.command = 0}), "m (command=0x0000)"},
      {DmdError("m", {.operation = ""}), "m"},
      {DmdError("m", {.retryable = false}), "m"},
      {DmdError("m", {.operation = "set_trigger_input_1", .command = 0x1A35}),
       "m (operation=set_trigger_input_1, command=0x1A35)"},
      {DmdError("m", {.operation = "op", .command = 0x1a2b, .retryable = true}),
       "m (operation=op, command=0x1A2B, retryable=yes)"},
      {DmdError("m", {.retryable = true, .suggestion = "s"}), "m (retryable=yes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.what(), c.text);
}

TEST(DmdErrorText, AsJsonKeepsKeyOrderAndNulls) {
  DmdCancelledError e("已取消", {.retryable = true});
  // Missing context is written as null rather than skipped, and text outside ASCII is escaped. In
  // the second form the command is a plain number: 0x1A31 is 6705.
  EXPECT_EQ(
      e.as_json(),
      "{\"type\": \"DmdCancelledError\", \"message\": \"\\u5df2\\u53d6\\u6d88\", \"operation\": "
      "null, "
      "\"command\": null, \"retryable\": true, \"suggestion\": null, \"technical_detail\": null}");
  DmdStateError s("x", {.operation = "op", .command = 0x1A31, .technical_detail = "d"});
  EXPECT_EQ(
      s.as_json(),
      "{\"type\": \"DmdStateError\", \"message\": \"x\", \"operation\": \"op\", \"command\": 6705, "
      "\"retryable\": false, \"suggestion\": null, \"technical_detail\": \"d\"}");
}

TEST(DmdErrorText, AsDictMatchesTheJsonForm) {
  DmdCancelledError cancelled("stopped", {.retryable = true});
  DmdStateError state("x", {.operation = "op", .command = 0x1A31, .technical_detail = "d"});
  // Goes through base pointers, so the type entry has to come from the object itself and not from
  // the static type.
  for (const DmdError* e :
       {static_cast<const DmdError*>(&cancelled), static_cast<const DmdError*>(&state)})
    EXPECT_EQ(support::dump_json(support::Value(e->as_dict())), e->as_json());
  EXPECT_EQ(cancelled.as_dict().at("type").as_text(), "DmdCancelledError");
  EXPECT_TRUE(cancelled.as_dict().at("retryable").as_bool());
  EXPECT_EQ(state.as_dict().at("command").as_int(), 0x1A31);
}

TEST(TransportErrors, CommandErrorTextAndHierarchy) {
  EXPECT_STREQ(DLPC900CommandError(3, "desc").what(), "DLPC900 error 3: desc");
  EXPECT_STREQ(DLPC900CommandError(3, "desc", std::nullopt, 0x1A2B).what(),
               "DLPC900 error 3: desc [0x1A2B]");
  EXPECT_STREQ(DLPC900CommandError(7, "bad", "configure_pattern_lut", 0x1A31).what(),
               "DLPC900 error 7: bad [configure_pattern_lut, 0x1A31]");

  // The open error must be caught as a not-found error and still report its own type name;
  // handlers written for the base depend on that.
  try {
    throw DLPC900OpenError("open failed");
  } catch (const DLPC900NotFoundError& e) {
    EXPECT_STREQ(e.type_name(), "DLPC900OpenError");
  }
  try {
    throw HidWriteTimeoutError("t");
  } catch (const TimeoutError&) {
  }
}

TEST(ErrorAnnotations, AnyKindCarriesRecovery) {
  ValueError e("bad");
  EXPECT_FALSE(e.recovery_complete());
  // The first argument, an error that arose during recovery, is null here, and the flag alone
  // marks the recovery as complete.
  e.set_recovery(nullptr, true);
  e.set_recovery_note("note");
  EXPECT_EQ(e.recovery_complete(), true);
  EXPECT_EQ(e.recovery_note(), "note");
}

}  // namespace
}  // namespace dlpc900
