#pragma once
// A per-user copy of unsaved project changes, kept in a folder of its own (never over the real
// project file) so that work survives a crash. The store only writes, validates, loads and
// deletes; the main window decides when.

#include <filesystem>
#include <optional>
#include <string>

#include "dlpc900/experiment.hpp"

namespace dlpc900 {

inline constexpr const char* RECOVERY_PROJECT_NAME = "project-recovery.yaml";
inline constexpr const char* RECOVERY_METADATA_NAME = "project-recovery.json";

struct RecoveryCandidate {
  std::filesystem::path project_path;
  std::filesystem::path metadata_path;
  std::string saved_at;
  std::optional<std::string> source_project;
  std::string application_version;

  bool operator==(const RecoveryCandidate&) const = default;
};

// A checkpoint exists only when both files exist. All state lives in the two files.
class ProjectRecoveryStore {
 public:
  explicit ProjectRecoveryStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& project_path() const { return project_path_; }
  const std::filesystem::path& metadata_path() const { return metadata_path_; }

  // Stores a checkpoint (creating the folder chain) and returns it. The metadata is written
  // before the project file, so a failure between the two never leaves a newer project file
  // described by older metadata (which would let it be judged stale and deleted).
  RecoveryCandidate write(ExperimentPlan& plan, const std::optional<std::string>& source_project,
                          const std::string& application_version);
  // The stored checkpoint; nothing when one of the two files is missing. Invalid metadata raises.
  std::optional<RecoveryCandidate> candidate() const;
  // The stored plan; FileNotFoundError "没有可用的项目自动恢复副本" when there is none.
  ExperimentPlan load(const PatternFactory& pattern_factory) const;
  // Deletes both files; a missing file is no error.
  void clear();

 private:
  std::filesystem::path root_;
  std::filesystem::path project_path_;
  std::filesystem::path metadata_path_;
};

}  // namespace dlpc900
