#pragma once
// The project file: one whole experiment as one YAML document (version 20), and the mutable plan
// that the main window fills from its pages and pours back into them.
//
// Saving builds the whole text in memory, proves that the reader accepts it, and only then
// replaces the file atomically; loading refuses oversized files before reading them and builds
// the plan only after every key was read, so a failure never leaves half a plan or half a file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/domain/optics.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/domain/workflow_graph.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::int64_t SCHEMA_VERSION = 20;
inline constexpr std::int64_t MIN_SUPPORTED_SCHEMA_VERSION = 1;
inline constexpr std::int64_t MAX_PROJECT_BYTES = 20971520;
// Most patterns, most ROIs and most image layers (each counted over the whole plan), most optical
// calibrations and most camera registrations a project holds. The writer spends more than 256
// bytes on each such record, so a plan holding more could never be saved within
// MAX_PROJECT_BYTES; reading refuses it before building any record, however few bytes the file
// spends on them (a record repeated through YAML aliases costs a few bytes).
inline constexpr std::int64_t MAX_PROJECT_RECORDS = MAX_PROJECT_BYTES / 256;

// Builds the editor's pattern from (name, ROIs, background image path); every other pattern
// field is assigned afterwards.
using PatternFactory = std::function<pattern_model::PatternPtr(
    const std::string& name, std::vector<pattern_model::ROIPtr> rois,
    const std::optional<std::string>& background_image_path)>;

// The factory that builds a plain `Pattern`.
PatternFactory default_pattern_factory();

struct ExperimentPlan {
  std::vector<pattern_model::PatternPtr> patterns;
  std::vector<PatternLUTEntry> entries;
  bool repeat = true;
  support::Map trigger_input_1{{"delay_us", 105}, {"falling_edge", false}};
  support::Map trigger_input_2{{"delay_us", 0}, {"falling_edge", false}};
  support::Map trigger_output_1{{"rising_delay_us", 0}, {"falling_delay_us", 0}, {"invert", false}};
  support::Map trigger_output_2{{"rising_delay_us", 0}, {"falling_delay_us", 0}, {"invert", false}};
  std::vector<domain::OpticalCalibration> optical_calibrations;
  std::string active_calibration_id;
  std::string output_orientation = "rotate_180";
  support::Map intensity_output = default_intensity_output();
  support::Map dmd_block_load = default_dmd_block_load();
  std::int64_t external_trigger_period_us = 0;
  support::Map integration_config;
  support::Map remote_control_config;
  support::Map safety_config = default_safety_config();
  std::vector<domain::CameraDmdRegistration> camera_dmd_registrations;
  std::string active_registration_id;
  support::Map fluorescence_config = default_fluorescence_config();
  support::Map closed_loop_config = default_closed_loop_config();
  std::vector<domain::AdvancedWaveform> advanced_waveforms;
  domain::WorkflowGraph workflow_graph = domain::default_workflow_graph();
  std::string name;
  std::string description;
  std::string created;

  static support::Map default_intensity_output();
  static support::Map default_dmd_block_load();
  static support::Map default_safety_config();
  static support::Map default_fluorescence_config();
  static support::Map default_closed_loop_config();

  // Content equality: patterns by value, registrations by their stored form.
  friend bool operator==(const ExperimentPlan& a, const ExperimentPlan& b);
};

// The document, keys in file order. Validates and normalises the embedded records (their errors
// propagate) and copies each pattern's working image fields into its active layer.
support::Map to_dict(ExperimentPlan& plan);
// A new plan from a parsed document; ValueError / TypeError name the field path.
ExperimentPlan from_dict(const support::Value& data, const PatternFactory& pattern_factory);

// Writes the document atomically (permission bits of a replaced file kept). Refuses, with the
// reader's message, any plan whose file could not be opened again.
void save_yaml(ExperimentPlan& plan, const std::filesystem::path& path);
// The exact text save_yaml writes to `path`, after the reader's checks and once it has been parsed
// back to the same document (errors carry the reader's messages); nothing touches the disk.
std::string _checked_project_text(ExperimentPlan& plan, const std::filesystem::path& path);
ExperimentPlan load_yaml(const std::filesystem::path& path, const PatternFactory& pattern_factory);
// load_yaml of a file's bytes already in hand (a verified template copy): the same size limit,
// reading and messages, with `path` naming the file in them. Nothing is read from disk.
ExperimentPlan load_yaml_bytes(std::string_view bytes, const std::filesystem::path& path,
                               const PatternFactory& pattern_factory);

// Local time with offset, whole seconds: 2026-12-13T20:41:25+08:00.
std::string _local_iso_now();

// Conversions named for reuse.
support::Map _entry_to_dict(const PatternLUTEntry& entry);
PatternLUTEntry _dict_to_entry(const support::Value& data);
std::string _flag_to_name(LEDChannel value);
LEDChannel _name_to_flag(const support::Value& value);
std::string _trigger_type_name(TriggerType type);
TriggerType _trigger_type_from_name(const support::Value& value);
support::Map _pattern_to_dict(pattern_model::Pattern& pattern);
// The three keys of an output trigger mapping, a file's older single `delay_us` standing in for
// either edge it lacks; `field` (such as "triggers.output_1") names the mapping in messages.
support::Map _normalize_trigger_output(const support::Value& data, std::string_view field);

// Reading rules; `field` is the dotted path used in messages.
const support::Map& _require_mapping(const support::Value& value, std::string_view field);
const support::List& _require_list(const support::Value& value, std::string_view field);
std::string _optional_text(const support::Value& value, std::string_view field);
std::optional<support::Value> _optional_mapping(const support::Value& value,
                                                std::string_view field);
std::optional<double> _optional_nonnegative_float(const support::Value& value,
                                                  std::string_view field);
std::optional<double> _optional_bounded_float(const support::Value& value, std::string_view field,
                                              double low, double high);
std::optional<std::int64_t> _optional_bounded_int(const support::Value& value,
                                                  std::string_view field, std::int64_t low,
                                                  std::int64_t high);

}  // namespace dlpc900
