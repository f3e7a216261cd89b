#pragma once
// A deterministic threshold-rule engine for measured values. Events carry their own time stamps;
// rules debounce (consecutive samples), latch, cool down and stop after a number of activations.
// The engine only decides which actions should happen; the caller authorises and carries them out.
// Single-threaded: it is fed from one thread and keeps no clock of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

inline constexpr int MAX_CLOSED_LOOP_RULES = 256;

enum class ClosedLoopSource { ROI, DAQ, EXTERNAL };
enum class ClosedLoopOperator {
  GREATER_THAN,
  GREATER_EQUAL,
  LESS_THAN,
  LESS_EQUAL,
  BETWEEN,
  OUTSIDE
};
enum class ClosedLoopAction {
  SESSION_MARKER,
  DISPLAY_PATTERN,
  START_RESIDENT_SEQUENCE,
  STOP_SEQUENCE
};

// Stored tokens ("roi", "gt", "session_marker", ...); the readers raise ValueError for others.
std::string_view closed_loop_token(ClosedLoopSource v);
std::string_view closed_loop_token(ClosedLoopOperator v);
std::string_view closed_loop_token(ClosedLoopAction v);
ClosedLoopSource closed_loop_source_from_token(std::string_view token);
ClosedLoopOperator closed_loop_operator_from_token(std::string_view token);
ClosedLoopAction closed_loop_action_from_token(std::string_view token);

// One measured value; the constructor refuses a blank key, a non-finite value and a negative
// time stamp.
class ClosedLoopEvent {
 public:
  ClosedLoopEvent(ClosedLoopSource source, std::string key, double value, std::int64_t monotonic_ns,
                  bool simulated = false, support::Map metadata = {});

  ClosedLoopSource source() const { return source_; }
  const std::string& key() const { return key_; }
  double value() const { return value_; }
  std::int64_t monotonic_ns() const { return monotonic_ns_; }
  bool simulated() const { return simulated_; }
  const support::Map& metadata() const { return metadata_; }

 private:
  ClosedLoopSource source_;
  std::string key_;
  double value_;
  std::int64_t monotonic_ns_;
  bool simulated_;
  support::Map metadata_;
};

struct ClosedLoopRule {
  std::string rule_id;
  std::string name;
  ClosedLoopSource source = ClosedLoopSource::ROI;
  std::string source_key;
  ClosedLoopOperator op = ClosedLoopOperator::GREATER_EQUAL;  // stored as "operator"
  double threshold = 0.0;
  double threshold_high = 0.0;  // used by BETWEEN and OUTSIDE only
  std::int64_t consecutive_samples = 1;
  std::int64_t cooldown_ms = 1000;
  std::int64_t max_activations = 1;
  bool retrigger_while_true = false;
  ClosedLoopAction action = ClosedLoopAction::SESSION_MARKER;
  std::string action_target;
  bool enabled = true;

  // Raises ValueError on the first broken rule; every path into a configuration or controller
  // calls it.
  void validate() const;
  bool matches(const ClosedLoopEvent& event) const;
  bool condition_met(double value) const;

  support::Value to_dict() const;
  static ClosedLoopRule from_dict(const support::Value& data);
  bool operator==(const ClosedLoopRule&) const = default;
};

// An ordered, validated rule set with unique ids.
class ClosedLoopConfig {
 public:
  ClosedLoopConfig() = default;
  explicit ClosedLoopConfig(std::vector<ClosedLoopRule> rules);

  const std::vector<ClosedLoopRule>& rules() const { return rules_; }

  support::Value to_dict() const;
  // Null gives an empty configuration.
  static ClosedLoopConfig from_dict(const support::Value& data);

 private:
  std::vector<ClosedLoopRule> rules_;
};

struct ClosedLoopDecision {
  std::string rule_id;
  std::string rule_name;
  ClosedLoopAction action;
  std::string action_target;
  ClosedLoopEvent event;
  std::int64_t activation_count;
};

class ClosedLoopController {
 public:
  explicit ClosedLoopController(std::vector<ClosedLoopRule> rules = {});

  const std::vector<ClosedLoopRule>& rules() const { return rules_; }
  // Validates like ClosedLoopConfig (nothing changes on failure); rules whose id survives keep
  // their runtime state.
  void set_rules(std::vector<ClosedLoopRule> rules);
  void arm();
  void disarm();
  void reset_runtime();
  std::vector<ClosedLoopDecision> process(const ClosedLoopEvent& event);
  std::int64_t activation_count(std::string_view rule_id) const;

  bool armed = false;

 private:
  struct RuleState {
    std::int64_t streak = 0;
    std::int64_t activation_count = 0;
    bool has_activation = false;
    std::int64_t last_activation_ns = 0;
    bool latched = false;
  };

  std::vector<ClosedLoopRule> rules_;
  std::unordered_map<std::string, RuleState> state_;
};

}  // namespace dlpc900::domain
