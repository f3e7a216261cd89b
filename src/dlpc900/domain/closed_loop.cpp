/*
 * Decides which actions follow from measured events; carrying them out is left to the caller.
 * Rules are read from a map, validated, and given to a controller that keeps a run-time state for
 * each rule under its ID. Once armed, the controller passes each event through every enabled rule
 * with the same source and key, and returns a decision for each rule that fires. Streak, latch,
 * activation count and cool-down together limit how often that happens.
 */
#include "dlpc900/domain/closed_loop.hpp"

#include <cmath>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/token_table.hpp"

namespace dlpc900::domain {
using support::List;
using support::Map;
using support::py_blank;
using support::py_strip;
using support::Value;

namespace {

// These tokens are what to_dict writes and from_dict reads, so changing one makes rules stored
// with the old token unreadable.
constexpr std::pair<ClosedLoopSource, std::string_view> kSources[] = {
    {ClosedLoopSource::ROI, "roi"},
    {ClosedLoopSource::DAQ, "daq"},
    {ClosedLoopSource::EXTERNAL, "external"}};
constexpr std::pair<ClosedLoopOperator, std::string_view> kOperators[] = {
    {ClosedLoopOperator::GREATER_THAN, "gt"}, {ClosedLoopOperator::GREATER_EQUAL, "ge"},
    {ClosedLoopOperator::LESS_THAN, "lt"},    {ClosedLoopOperator::LESS_EQUAL, "le"},
    {ClosedLoopOperator::BETWEEN, "between"}, {ClosedLoopOperator::OUTSIDE, "outside"}};
constexpr std::pair<ClosedLoopAction, std::string_view> kActions[] = {
    {ClosedLoopAction::SESSION_MARKER, "session_marker"},
    {ClosedLoopAction::DISPLAY_PATTERN, "display_pattern"},
    {ClosedLoopAction::START_RESIDENT_SEQUENCE, "start_resident_sequence"},
    {ClosedLoopAction::STOP_SEQUENCE, "stop_sequence"}};

// IDs must be unique because the controller keys its run-time state by them: two rules with one ID
// would share streak, latch and count.
void check_rules(const std::vector<ClosedLoopRule>& rules) {
  std::set<std::string> seen;
  for (const auto& rule : rules) {
    rule.validate();
    if (!seen.insert(rule.rule_id).second) throw ValueError("闭环规则 ID 必须唯一");
  }
}

}  // namespace

std::string_view closed_loop_token(ClosedLoopSource v) { return support::enum_token(v, kSources); }
std::string_view closed_loop_token(ClosedLoopOperator v) {
  return support::enum_token(v, kOperators);
}
std::string_view closed_loop_token(ClosedLoopAction v) { return support::enum_token(v, kActions); }
ClosedLoopSource closed_loop_source_from_token(std::string_view token) {
  return support::enum_from_token(token, kSources, "未知的闭环事件源：");
}
ClosedLoopOperator closed_loop_operator_from_token(std::string_view token) {
  return support::enum_from_token(token, kOperators, "未知的闭环比较运算符：");
}
ClosedLoopAction closed_loop_action_from_token(std::string_view token) {
  return support::enum_from_token(token, kActions, "未知的闭环动作：");
}

// The checks run after the members are set and read those, as the arguments have been moved from.
// A finite value matters to the rules, since every ordered comparison with NaN is false.
ClosedLoopEvent::ClosedLoopEvent(ClosedLoopSource source, std::string key, double value,
                                 std::int64_t monotonic_ns, bool simulated, Map metadata)
    : source_(source),
      key_(std::move(key)),
      value_(value),
      monotonic_ns_(monotonic_ns),
      simulated_(simulated),
      metadata_(std::move(metadata)) {
  if (py_blank(key_)) throw ValueError("闭环事件源名称不能为空");
  if (!std::isfinite(value_)) throw ValueError("闭环事件值必须是有限数");
  if (monotonic_ns_ < 0) throw ValueError("monotonic_ns 不能为负数");
}

// ---- Rule ----------------------------------------------------------------------------------

void ClosedLoopRule::validate() const {
  if (py_blank(rule_id)) throw ValueError("闭环规则 ID 不能为空");
  if (py_blank(name)) throw ValueError("闭环规则名称不能为空");
  if (py_blank(source_key)) throw ValueError("闭环规则事件源不能为空");
  // Both thresholds must be finite, even for the operators that compare with the lower one only.
  if (!std::isfinite(threshold) || !std::isfinite(threshold_high))
    throw ValueError("闭环阈值必须是有限数");
  // Equal limits are allowed: BETWEEN then holds for that single value and OUTSIDE for every
  // other.
  if ((op == ClosedLoopOperator::BETWEEN || op == ClosedLoopOperator::OUTSIDE) &&
      threshold_high < threshold)
    throw ValueError("区间上限不能小于下限");
  if (consecutive_samples < 1 || consecutive_samples > 10000)
    throw ValueError("连续样本数必须在 1..10000");
  if (cooldown_ms < 0 || cooldown_ms > 86400000) throw ValueError("冷却时间必须在 0..86400000 ms");
  if (max_activations < 1 || max_activations > 100000)
    throw ValueError("最大触发次数必须在 1..100000");
  // Only this action is refused without a target; for the others an empty target passes.
  if (action == ClosedLoopAction::DISPLAY_PATTERN && py_blank(action_target))
    throw ValueError("显示图案动作必须指定目标图案");
}

// The key is compared exactly, so case and spaces count.
bool ClosedLoopRule::matches(const ClosedLoopEvent& event) const {
  return event.source() == source && event.key() == source_key;
}

bool ClosedLoopRule::condition_met(double v) const {
  switch (op) {
    case ClosedLoopOperator::GREATER_THAN:
      return v > threshold;
    case ClosedLoopOperator::GREATER_EQUAL:
      return v >= threshold;
    case ClosedLoopOperator::LESS_THAN:
      return v < threshold;
    case ClosedLoopOperator::LESS_EQUAL:
      return v <= threshold;
    // Both limits belong to the interval. With 2 and 5, the values 2 and 5 meet BETWEEN and not
    // OUTSIDE, so for finite values exactly one of the two holds.
    case ClosedLoopOperator::BETWEEN:
      return threshold <= v && v <= threshold_high;
    case ClosedLoopOperator::OUTSIDE:
      return v < threshold || v > threshold_high;
  }
  return false;
}

Value ClosedLoopRule::to_dict() const {
  return Map{{"id", rule_id},
             {"name", name},
             {"enabled", enabled},
             {"source", closed_loop_token(source)},
             {"source_key", source_key},
             {"operator", closed_loop_token(op)},
             {"threshold", threshold},
             {"threshold_high", threshold_high},
             {"consecutive_samples", consecutive_samples},
             {"cooldown_ms", cooldown_ms},
             {"max_activations", max_activations},
             {"retrigger_while_true", retrigger_while_true},
             {"action", closed_loop_token(action)},
             {"action_target", action_target}};
}

// Missing keys take defaults, but ID, name and source key default to empty text, which validate
// refuses; these three must therefore be present.
ClosedLoopRule ClosedLoopRule::from_dict(const Value& data) {
  if (!data.is_map()) throw TypeError("闭环规则必须是映射");
  const Map& m = data.as_map();
  // Strips surrounding blanks, so IDs that differ only by them become equal and are caught as
  // duplicates.
  auto text = [&](std::string_view key) { return py_strip(py_str(m.get(key, Value("")))); };
  ClosedLoopRule r;
  r.rule_id = text("id");
  r.name = text("name");
  r.enabled = m.get("enabled", Value(true)).truthy();
  r.source = closed_loop_source_from_token(py_str(m.get("source", Value("roi"))));
  r.source_key = text("source_key");
  r.op = closed_loop_operator_from_token(py_str(m.get("operator", Value("ge"))));
  r.threshold = support::py_float(m.get("threshold", Value(0.0)));
  r.threshold_high = support::py_float(m.get("threshold_high", Value(0.0)));
  r.consecutive_samples = support::py_int(m.get("consecutive_samples", Value(1)));
  r.cooldown_ms = support::py_int(m.get("cooldown_ms", Value(1000)));
  r.max_activations = support::py_int(m.get("max_activations", Value(1)));
  r.retrigger_while_true = m.get("retrigger_while_true", Value(false)).truthy();
  r.action = closed_loop_action_from_token(py_str(m.get("action", Value("session_marker"))));
  r.action_target = text("action_target");
  // Checked here as well as in ClosedLoopConfig, so a rule read on its own is valid too.
  r.validate();
  return r;
}

// ---- Configuration -------------------------------------------------------------------------

ClosedLoopConfig::ClosedLoopConfig(std::vector<ClosedLoopRule> rules) : rules_(std::move(rules)) {
  check_rules(rules_);
}

Value ClosedLoopConfig::to_dict() const {
  List list;
  list.reserve(rules_.size());
  for (const auto& r : rules_) list.push_back(r.to_dict());
  return Map{{"rules", std::move(list)}};
}

ClosedLoopConfig ClosedLoopConfig::from_dict(const Value& data) {
  // Null, like a map without "rules", means a configuration with no rules rather than an error.
  if (data.is_null()) return {};
  if (!data.is_map()) throw TypeError("closed_loop 必须是映射");
  const Value raw_rules = data.as_map().get("rules", Value(List{}));
  if (!raw_rules.is_list()) throw TypeError("closed_loop.rules 必须是列表");
  const List& items = raw_rules.as_list();
  // Checked before any item is parsed, so an oversized list costs no work.
  if (items.size() > static_cast<size_t>(MAX_CLOSED_LOOP_RULES))
    throw ValueError("闭环规则最多 256 条");
  std::vector<ClosedLoopRule> rules;
  rules.reserve(items.size());
  for (const Value& item : items) rules.push_back(ClosedLoopRule::from_dict(item));
  return ClosedLoopConfig(std::move(rules));
}

// ---- Controller ----------------------------------------------------------------------------

ClosedLoopController::ClosedLoopController(std::vector<ClosedLoopRule> rules) {
  set_rules(std::move(rules));
}

// Swaps the rules while a run may go on: a rule whose ID stays keeps its streak, latch, count and
// cool-down even if its other fields changed, new IDs start fresh and dropped ones are forgotten.
// armed is left as it is.
void ClosedLoopController::set_rules(std::vector<ClosedLoopRule> rules) {
  // Throws before any member changes, so a refused list leaves the old rules and their states in
  // force.
  check_rules(rules);
  std::unordered_map<std::string, RuleState> next;
  for (const auto& rule : rules) {
    auto it = state_.find(rule.rule_id);
    next[rule.rule_id] = it != state_.end() ? it->second : RuleState{};
  }
  rules_ = std::move(rules);
  state_ = std::move(next);
}

// Each arming starts a new run: counts, latches and cool-downs from the previous one are cleared
// before events are accepted.
void ClosedLoopController::arm() {
  reset_runtime();
  armed = true;
}

// The states stay, so activation_count still reports the finished run until the next reset.
void ClosedLoopController::disarm() { armed = false; }

void ClosedLoopController::reset_runtime() {
  state_.clear();
  for (const auto& rule : rules_) state_[rule.rule_id] = RuleState{};
}

// Rules are tried in list order and do not exclude each other, so one event can give several
// decisions in that order. Example: "ge" 10 with three consecutive samples and no retriggering
// fires on the third of 12, 12, 12; further 12s do nothing until a value below 10 releases the
// latch, after which three more are needed.
std::vector<ClosedLoopDecision> ClosedLoopController::process(const ClosedLoopEvent& event) {
  std::vector<ClosedLoopDecision> decisions;
  if (!armed) return decisions;
  for (const auto& rule : rules_) {
    if (!rule.enabled || !rule.matches(event)) continue;
    RuleState& s = state_[rule.rule_id];
    // One failing sample ends the streak and releases the latch, but the activation count and the
    // cool-down go on.
    if (!rule.condition_met(event.value())) {
      s.streak = 0;
      s.latched = false;
      continue;
    }
    s.streak += 1;
    // The streak is not reset when one of the checks below holds the rule back, so after a
    // cool-down the first matching sample can fire at once.
    if (s.streak < rule.consecutive_samples) continue;
    if (s.activation_count >= rule.max_activations) continue;
    if (s.latched && !rule.retrigger_while_true) continue;
    // A time stamp before the last activation counts as inside the cool-down, so a clock that
    // jumps back never fires a rule early.
    if (s.has_activation &&
        event.monotonic_ns() - s.last_activation_ns < rule.cooldown_ms * 1'000'000)
      continue;
    s.activation_count += 1;
    s.has_activation = true;
    s.last_activation_ns = event.monotonic_ns();
    s.latched = true;
    // With retriggering allowed, the next activation again needs the full number of consecutive
    // samples.
    s.streak = 0;
    // Carries copies of the rule's fields and the count including this activation, so the first
    // decision of a run says 1.
    decisions.push_back(ClosedLoopDecision{rule.rule_id, rule.name, rule.action, rule.action_target,
                                           event, s.activation_count});
  }
  return decisions;
}

std::int64_t ClosedLoopController::activation_count(std::string_view rule_id) const {
  auto it = state_.find(std::string(rule_id));
  // An unknown ID gives 0, the same as a rule that has not fired.
  return it == state_.end() ? 0 : it->second.activation_count;
}

}  // namespace dlpc900::domain
