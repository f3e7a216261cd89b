#pragma once
// A per-user copy of unsaved project changes, kept in a folder of its own (never over the real
// project file) so that work survives a crash. The store only writes, validates, loads and
// deletes; the main window decides when.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // The content identity (project_file_sha256) of the source project file as it stood when the
  // copy was taken. None: the copy comes from an earlier release, or the file could not be read.
  std::optional<std::string> source_sha256;

  bool operator==(const RecoveryCandidate&) const = default;
};

// The content identity of a saved project file: the lower-case hexadecimal SHA-256 of its bytes.
// Reads a regular file only (links followed) and never waits: anything else raises OSError, as a
// missing or unreadable file does.
std::string project_file_sha256(const std::filesystem::path& path);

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
  // `source_sha256` is the source project's identity when the plan was taken from the pages.
  RecoveryCandidate write(ExperimentPlan& plan, const std::optional<std::string>& source_project,
                          const std::string& application_version,
                          const std::optional<std::string>& source_sha256 = std::nullopt);
  // The stored checkpoint; nothing when one of the two files is missing. Invalid metadata raises,
  // and so does anything but a regular file at either name (EISDIR, ENOTSUP), at once: a pipe
  // there is never waited on.
  std::optional<RecoveryCandidate> candidate() const;
  // Whether the candidate's source project already holds its work: the file was saved after the
  // copy was taken. Read from the content, never from file times (a copy whose write was under
  // way when Save began lands after the save): the file no longer has the identity the copy
  // recorded. A copy without a recorded identity (an earlier release's) is judged as that release
  // judged it: held when the file was modified no earlier than the copy. False without a source,
  // or when the source is not an existing regular file. Raises OSError when the file cannot be
  // read or its time taken.
  bool superseded(const RecoveryCandidate& candidate) const;
  // The stored plan; FileNotFoundError "没有可用的项目自动恢复副本" when there is none.
  ExperimentPlan load(const PatternFactory& pattern_factory) const;
  // Deletes both files; a missing file is no error.
  void clear();
  // Whether a file written at `path` would be one of the two files: the write follows a link chain
  // to its end (a link to a file not made yet included) and puts the last name in the folder there,
  // which is compared by device and inode (a second path to the store's folder is the folder).
  // Such a path is the checkpoint, which a clear deletes and the next autosave overwrites, never a
  // project file.
  bool holds(const std::filesystem::path& path) const;
  // Moves the stored files (those of the two that exist) aside within the folder, under names of
  // their own ("project-recovery-kept-<local time>[-<n>].yaml" and ".json"), never over anything:
  // a checkpoint that could not be used stays for the operator to decide on, and the store's own
  // names are free for the next checkpoint. Returns the new paths (project file first). Raises
  // OSError and leaves the files where they were when they cannot be moved.
  std::vector<std::filesystem::path> set_aside();

 private:
  std::filesystem::path root_;
  std::filesystem::path project_path_;
  std::filesystem::path metadata_path_;
};

// Writes the checkpoints of one store on a thread of its own ("project-recovery"), so that the
// thread that asks only takes a snapshot of the plan. Checkpoints land in the order they were asked
// for: a write still waiting when a newer one is asked for is dropped, and `clear` drops a waiting
// write and waits for one under way before deleting the files, so no older checkpoint ever lands
// after a newer one or after the clear.
//
// Lock order: mutex_ alone (a leaf). It is never held while a plan is written or a `Done` runs.
class ProjectCheckpointWriter {
 public:
  // The outcome of one write, on the writer's thread: the stored checkpoint, or the failure that
  // ProjectRecoveryStore::write raised.
  using Done =
      std::function<void(const std::optional<RecoveryCandidate>& written, std::exception_ptr)>;

  explicit ProjectCheckpointWriter(ProjectRecoveryStore store);
  // Drops a waiting write and waits for the one under way.
  ~ProjectCheckpointWriter();
  ProjectCheckpointWriter(const ProjectCheckpointWriter&) = delete;
  ProjectCheckpointWriter& operator=(const ProjectCheckpointWriter&) = delete;

  // Queues a checkpoint of `plan`. The writer owns the plan from now on: nothing else may hold or
  // change its patterns. A write still waiting is dropped; its `done` never runs.
  // The source project's identity is taken here, on the asking thread, at the moment the plan was
  // taken: what the checkpoint records is the file as it stood then, whenever the write lands. It
  // is read again only when the file's status says it changed, and left out (as unknown) when it
  // cannot be read. Called from one thread.
  void write(ExperimentPlan plan, std::optional<std::string> source_project,
             std::string application_version, Done done);
  // Drops a waiting write, waits for the one under way, then deletes the checkpoint (raising as
  // ProjectRecoveryStore::clear does).
  void clear();
  // Returns once no write is waiting or under way.
  void wait_idle();
  // How many times `clear` has run: an outcome of a write asked for before a clear is stale.
  std::uint64_t clears() const;

 private:
  struct Job {
    ExperimentPlan plan;
    std::optional<std::string> source_project;
    std::optional<std::string> source_sha256;
    std::string application_version;
    Done done;
  };
  // What a source's identity was last read from: the file's status, which every change of its
  // content changes (a save's rename gives a new inode; a write in place a new status-change time,
  // which, unlike the modification time, no call can set back).
  struct IdentityKey {
    std::string path;
    std::uint64_t device = 0, inode = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const IdentityKey&) const = default;
  };

  std::optional<std::string> source_identity(const std::string& path);

  void run();
  // Drops the waiting job and waits for the running one; `lock` holds mutex_.
  void settle(std::unique_lock<std::mutex>& lock);

  ProjectRecoveryStore store_;
  mutable std::mutex mutex_;  // guards waiting_, running_, stop_, clears_ and the thread's start
  std::condition_variable changed_;
  std::optional<Job> waiting_;
  bool running_ = false;
  bool stop_ = false;
  std::uint64_t clears_ = 0;
  // Only the asking thread uses these (no lock).
  std::optional<IdentityKey> identity_key_;
  std::string identity_;
  std::thread thread_;
};

}  // namespace dlpc900
