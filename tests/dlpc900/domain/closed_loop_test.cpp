/*
 * Checks a rule engine that turns timed measurements into trigger decisions. Two helpers build a
 * valid rule and a matching event, so a test changes just the fields it is about. The controller
 * reacts after arm() and keeps latches, counters and activation times between calls, so the order
 * of the statements in a test is part of what is expected. Further tests cover the comparison
 * operators, the validation texts and the dictionary form.
 */
#include "dlpc900/domain/closed_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::domain {
namespace {
using support::List;
using support::Map;
using support::Value;

// The source key equals the default key of sample(), which is what makes the two match, so change
// them together. With the threshold of 1.0, the value 5.0 meets the rule and 0.0 does not. Fields
// not set here keep the type's defaults.
ClosedLoopRule rule(std::string id = "r1") {
  ClosedLoopRule r;
  r.rule_id = id;
  r.name = "Rule " + id;
  r.source_key = "ch1:Cell 1";
  r.threshold = 1.0;
  return r;
}

// Converts milliseconds to nanoseconds, so 100 becomes 100'000'000. Negative times and blank keys
// are passed on unchanged, which lets the validation test reach the event's own checks.
ClosedLoopEvent sample(double value, std::int64_t ms, std::string key = "ch1:Cell 1") {
  return ClosedLoopEvent(ClosedLoopSource::ROI, std::move(key), value, ms * 1'000'000);
}

// Feeds true/false samples `step_ms` apart and returns the 1-based sample numbers that fired.
std::vector<int> fired(ClosedLoopController& c, const std::vector<bool>& samples,
                       std::int64_t step_ms = 1) {
  std::vector<int> out;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Sample i is stamped i * step_ms, so with a step of 400 the fourth one arrives at 1200 ms. A
    // non-empty result counts as one firing, however many decisions it holds.
    if (!c.process(sample(samples[i] ? 5.0 : 0.0, static_cast<std::int64_t>(i) * step_ms)).empty())
      out.push_back(static_cast<int>(i) + 1);
  }
  return out;
}

TEST(ClosedLoop, DebounceLatchCooldownAndLimits) {
  struct Case {
    const char* what;
    std::int64_t samples, cooldown_ms, max_activations;
    bool retrigger;
    std::vector<bool> input;
    std::int64_t step_ms;
    std::vector<int> expected;
  };
  // In the first row the fourth sample comes 6000 ms after the first, well past the cool-down, but
  // the limit of one activation is used up. In the third row the false sample restarts the count,
  // so samples 4, 5 and 6 make the run of three. With retriggering, 800 ms is still inside the
  // cool-down of 1000 ms and 1200 ms is outside it.
  const Case cases[] = {
      {"defaults fire once per arm", 1, 1000, 1, false, {true, true, false, true}, 2000, {1}},
      {"latch held, cleared by a false sample",
       1,
       0,
       3,
       false,
       {true, true, false, true},
       1,
       {1, 4}},
      {"three in a row", 3, 1000, 1, false, {true, true, false, true, true, true}, 1, {6}},
      {"retrigger paced by cooldown",
       1,
       1000,
       10,
       true,
       std::vector<bool>(8, true),
       400,
       {1, 4, 7}},  // 0 ms, 1200 ms, 2400 ms
      {"activation limit", 1, 0, 2, true, std::vector<bool>(5, true), 1, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClosedLoopRule r = rule();
    r.consecutive_samples = c.samples;
    r.cooldown_ms = c.cooldown_ms;
    r.max_activations = c.max_activations;
    r.retrigger_while_true = c.retrigger;
    // A new controller for each case, because latches and counts would otherwise carry over into
    // the next one.
    ClosedLoopController controller({r});
    controller.arm();
    EXPECT_EQ(fired(controller, c.input, c.step_ms), c.expected);
  }
}

TEST(ClosedLoop, ArmingTimeAndRuleSetChanges) {
  ClosedLoopRule r = rule();
  // Without cool-down and latch, just arming and the time order can hold the rule back. The limit
  // of 5 stays above the three activations this test makes.
  r.cooldown_ms = 0;
  r.max_activations = 5;
  r.retrigger_while_true = true;
  ClosedLoopController c({r});
  EXPECT_TRUE(c.process(sample(5, 0)).empty());  // disarmed: nothing, no state change
  c.arm();
  ASSERT_EQ(c.process(sample(5, 100)).size(), 1u);
  // A time stamp before the last activation never fires, even without a cool-down.
  EXPECT_TRUE(c.process(sample(5, 99)).empty());
  // An equal time stamp may fire when the cool-down is zero. The count is 2, since the refused
  // sample at 99 ms was not counted.
  const auto d = c.process(sample(5, 100));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].activation_count, 2);
  EXPECT_EQ(d[0].rule_name, "Rule r1");
  EXPECT_EQ(d[0].event.monotonic_ns(), 100'000'000);

  // Surviving ids keep their counters; new ids start fresh; arming clears everything.
  ClosedLoopRule other = rule("r2");
  // The new rule is put first so that the decision order checked below can come neither from
  // sorting the ids nor from the order in which they were first seen.
  c.set_rules({other, r});
  EXPECT_EQ(c.activation_count("r1"), 2);
  const auto both = c.process(sample(5, 200));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].rule_id, "r2");  // rule order
  EXPECT_EQ(both[1].activation_count, 3);
  // A duplicate id is refused as a whole: the two rules set before stay in force.
  EXPECT_THROW(c.set_rules({r, r}), ValueError);
  EXPECT_EQ(c.rules().size(), 2u);
  c.disarm();
  EXPECT_TRUE(c.process(sample(5, 300)).empty());
  EXPECT_EQ(c.activation_count("r1"), 3);
  // Disarming left the count at 3; it is the next arm() that sets it back to 0. An unknown id also
  // reads 0 instead of throwing.
  c.arm();
  EXPECT_EQ(c.activation_count("r1"), 0);
  EXPECT_EQ(c.activation_count("missing"), 0);

  // Other keys, other sources and disabled rules do not match.
  EXPECT_TRUE(c.process(sample(5, 400, "ch1:cell 1")).empty());
  // The key and value fit the rule, but the event comes from another source, and both source and
  // key have to match.
  EXPECT_TRUE(c.process(ClosedLoopEvent(ClosedLoopSource::DAQ, "ch1:Cell 1", 5, 0)).empty());
  r.enabled = false;
  c.set_rules({r});
  EXPECT_TRUE(c.process(sample(5, 500)).empty());
}

TEST(ClosedLoop, Operators) {
  ClosedLoopRule r = rule();
  r.threshold = 1.0;
  r.threshold_high = 2.0;
  // The bounds belong to BETWEEN and not to OUTSIDE: at 2.0 the first holds and the second does
  // not, and at 2.001 it is the other way round.
  const std::tuple<ClosedLoopOperator, double, bool> cases[] = {
      {ClosedLoopOperator::GREATER_THAN, 1.0, false},
      {ClosedLoopOperator::GREATER_EQUAL, 1.0, true},
      {ClosedLoopOperator::LESS_THAN, 1.0, false},
      {ClosedLoopOperator::LESS_EQUAL, 1.0, true},
      {ClosedLoopOperator::BETWEEN, 1.0, true},
      {ClosedLoopOperator::BETWEEN, 2.0, true},
      {ClosedLoopOperator::BETWEEN, 2.001, false},
      {ClosedLoopOperator::OUTSIDE, 0.999, true},
      {ClosedLoopOperator::OUTSIDE, 2.001, true},
      {ClosedLoopOperator::OUTSIDE, 1.0, false},
      {ClosedLoopOperator::OUTSIDE, 2.0, false},
  };
  for (const auto& [op, v, expected] : cases) {
    r.op = op;
    EXPECT_EQ(r.condition_met(v), expected) << closed_loop_token(op) << " " << v;
  }
}

TEST(ClosedLoop, ValidationTexts) {
  // Applies one edit to an otherwise valid rule and returns the error's type and text, or "no
  // error" when validation passes. As the rest is valid, the text can be traced to that edit.
  auto with = [](auto edit) {
    ClosedLoopRule r = rule();
    edit(r);
    return testing::typed_error_text([&] { r.validate(); });
  };
  EXPECT_EQ(with([](auto& r) { r.rule_id = " "; }), "ValueError: 闭环规则 ID 不能为空");
  EXPECT_EQ(with([](auto& r) { r.name = ""; }), "ValueError: 闭环规则名称不能为空");
  EXPECT_EQ(with([](auto& r) { r.source_key = "\t"; }), "ValueError: 闭环规则事件源不能为空");
  // The upper threshold has to be finite even for an operator that does not use it, unlike the
  // order of the two bounds.
  EXPECT_EQ(with([](auto& r) { r.threshold_high = INFINITY; }), "ValueError: 闭环阈值必须是有限数");
  EXPECT_EQ(with([](auto& r) {
              r.op = ClosedLoopOperator::BETWEEN;
              r.threshold_high = 0.5;
            }),
            "ValueError: 区间上限不能小于下限");
  EXPECT_EQ(with([](auto& r) { r.threshold_high = 0.5; }), "no error");  // only ranges check it
  EXPECT_EQ(with([](auto& r) { r.consecutive_samples = 10001; }),
            "ValueError: 连续样本数必须在 1..10000");
  EXPECT_EQ(with([](auto& r) { r.cooldown_ms = -1; }), "ValueError: 冷却时间必须在 0..86400000 ms");
  EXPECT_EQ(with([](auto& r) { r.max_activations = 0; }),
            "ValueError: 最大触发次数必须在 1..100000");
  EXPECT_EQ(with([](auto& r) { r.action = ClosedLoopAction::DISPLAY_PATTERN; }),
            "ValueError: 显示图案动作必须指定目标图案");
  // Events check themselves on construction, so building the sample is enough to raise the error.
  EXPECT_EQ(testing::typed_error_text([] { sample(NAN, 0); }),
            "ValueError: 闭环事件值必须是有限数");
  EXPECT_EQ(testing::typed_error_text([] { sample(1, 0, " "); }),
            "ValueError: 闭环事件源名称不能为空");
  EXPECT_EQ(testing::typed_error_text([] { sample(1, -1); }),
            "ValueError: monotonic_ns 不能为负数");
}

TEST(ClosedLoop, DictionaryForm) {
  ClosedLoopRule r = rule();
  r.op = ClosedLoopOperator::OUTSIDE;
  r.threshold_high = 3.5;
  r.action = ClosedLoopAction::DISPLAY_PATTERN;
  r.action_target = "Spot";
  const ClosedLoopConfig config({r, rule("r2")});
  const Value dict = config.to_dict();
  EXPECT_EQ(ClosedLoopConfig::from_dict(dict).rules(), config.rules());
  std::vector<std::string> keys;
  // The keys are collected in a vector, so the comparison also fails when the same keys come out
  // in another order.
  for (const auto& [k, v] : dict.as_map().at("rules").as_list()[0].as_map())
    keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "source", "source_key",
                                            "operator", "threshold", "threshold_high",
                                            "consecutive_samples", "cooldown_ms", "max_activations",
                                            "retrigger_while_true", "action", "action_target"}));

  // Defaults, trimming, truthiness and number conversion.
  const auto read = ClosedLoopRule::from_dict(Map{{"id", " a "},
                                                  {"name", "n"},
                                                  {"source_key", "k"},
                                                  {"enabled", 0},
                                                  {"threshold", "2.5"},
                                                  {"cooldown_ms", 10}});
  EXPECT_EQ(read.rule_id, "a");
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.threshold, 2.5);
  EXPECT_EQ(read.cooldown_ms, 10);
  EXPECT_EQ(read.source, ClosedLoopSource::ROI);
  EXPECT_EQ(read.op, ClosedLoopOperator::GREATER_EQUAL);
  EXPECT_EQ(read.max_activations, 1);

  // Null stands for a configuration without rules, but a value of the wrong type is refused even
  // when it is empty.
  EXPECT_TRUE(ClosedLoopConfig::from_dict(Value()).rules().empty());
  EXPECT_EQ(testing::typed_error_text([] { ClosedLoopConfig::from_dict(List{}); }),
            "TypeError: closed_loop 必须是映射");
  EXPECT_EQ(testing::typed_error_text([] {
              ClosedLoopConfig::from_dict(Map{{"rules", Map{}}});
            }),
            "TypeError: closed_loop.rules 必须是列表");
  EXPECT_EQ(testing::typed_error_text([] {
              ClosedLoopConfig::from_dict(Map{{"rules", List{Value(1)}}});
            }),
            "TypeError: 闭环规则必须是映射");
  // Just the start of the text is compared: rfind with position 0 returns 0 when the prefix
  // matches there.
  EXPECT_EQ(testing::typed_error_text([] {
              ClosedLoopRule::from_dict(
                  Map{{"id", "a"}, {"name", "n"}, {"source_key", "k"}, {"operator", "eq"}});
            }).rfind("ValueError: ", 0),
            0u);
  List many;
  for (int i = 0; i < 256; ++i) many.push_back(rule("r" + std::to_string(i)).to_dict());
  // 256 rules are still accepted, so it is the repeated id in the last place that gets reported.
  many[255] = many[0];
  EXPECT_EQ(testing::typed_error_text([&] {
              ClosedLoopConfig::from_dict(Map{{"rules", many}});
            }),
            "ValueError: 闭环规则 ID 必须唯一");
  // The list still holds the repeated id, so this also shows that the count is checked before
  // uniqueness.
  many.push_back(rule("extra").to_dict());
  EXPECT_EQ(testing::typed_error_text([&] {
              ClosedLoopConfig::from_dict(Map{{"rules", many}});
            }),
            "ValueError: 闭环规则最多 256 条");
}

}  // namespace
}  // namespace dlpc900::domain
