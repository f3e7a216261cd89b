#include "dlpc900/project_recovery.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "dlpc900/errors.hpp"
#include "hostile_input.hpp"
#include "pipe_watch.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

ExperimentPlan named_plan(const std::string& name) {
  ExperimentPlan plan;
  plan.name = name;
  plan.patterns.push_back(std::make_shared<pattern_model::Pattern>("图案"));
  return plan;
}

TEST(ProjectRecovery, WriteCandidateLoadClear) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "a" / "b" / "Recovery");
  EXPECT_FALSE(fs::exists(store.root()));  // the constructor touches nothing
  EXPECT_EQ(store.project_path(), store.root() / "project-recovery.yaml");
  EXPECT_EQ(store.metadata_path(), store.root() / "project-recovery.json");
  EXPECT_FALSE(store.candidate());

  ExperimentPlan plan = named_plan("未保存");
  const RecoveryCandidate written = store.write(plan, std::string("/data/项目.yaml"), "0.19.3");
  EXPECT_EQ(written.saved_at.size(), 25u) << written.saved_at;
  EXPECT_EQ(store.candidate(), written);
  EXPECT_EQ(testing::read_file(store.metadata_path()),
            "{\n  \"schema\": 1,\n  \"saved_at\": \"" + written.saved_at +
                "\",\n  \"source_project\": \"/data/项目.yaml\",\n  \"application_version\": "
                "\"0.19.3\"\n}\n");
  ExperimentPlan loaded = store.load(default_pattern_factory());
  EXPECT_EQ(loaded.name, "未保存");
  EXPECT_EQ(loaded.patterns.size(), 1u);

  // A project never saved: null source.
  EXPECT_FALSE(store.write(plan, std::nullopt, "0.19.3").source_project);
  EXPECT_NE(testing::read_file(store.metadata_path()).find("\"source_project\": null"),
            std::string::npos);

  store.clear();
  EXPECT_FALSE(fs::exists(store.project_path()));
  EXPECT_FALSE(fs::exists(store.metadata_path()));
  EXPECT_NO_THROW(store.clear());
  EXPECT_FALSE(store.candidate());
}

TEST(ProjectRecovery, MetadataValidation) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path());
  ExperimentPlan plan = named_plan("x");
  store.write(plan, std::nullopt, "0.19.3");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema": 2, "saved_at": "t", "source_project": null, "application_version": ""})",
       "ValueError: 自动恢复元数据格式无效"},
      {R"([1, 2])", "ValueError: 自动恢复元数据格式无效"},
      {R"({"saved_at": "t", "application_version": ""})", "ValueError: 自动恢复元数据格式无效"},
      {R"({"schema": 1, "saved_at": "   ", "source_project": null, "application_version": ""})",
       "ValueError: 自动恢复元数据缺少保存时间"},
      {R"({"schema": 1, "source_project": null, "application_version": ""})",
       "ValueError: 自动恢复元数据缺少保存时间"},
      {R"({"schema": 1, "saved_at": "t", "source_project": 5, "application_version": ""})",
       "ValueError: 自动恢复元数据中的原项目路径无效"},
      {R"({"schema": 1, "saved_at": "t", "source_project": null, "application_version": null})",
       "ValueError: 自动恢复元数据缺少软件版本"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    testing::write_file(store.metadata_path(), json);
    EXPECT_EQ(testing::typed_error_text([&] { store.candidate(); }), message);
    EXPECT_EQ(testing::typed_error_text([&] { store.load(default_pattern_factory()); }), message);
  }
  testing::write_file(store.metadata_path(), "{");
  EXPECT_TRUE(
      testing::typed_error_text([&] { store.candidate(); }).starts_with("ValueError: Expecting"));

  // Empty version accepted; empty source reads as none.
  testing::write_file(
      store.metadata_path(),
      R"({"schema": 1, "saved_at": "t", "source_project": "", "application_version": ""})");
  const auto candidate = store.candidate();
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(candidate->source_project);
  EXPECT_EQ(candidate->application_version, "");

  // A lone project file is no checkpoint.
  fs::remove(store.metadata_path());
  EXPECT_FALSE(store.candidate());
  EXPECT_EQ(testing::typed_error_text([&] { store.load(default_pattern_factory()); }),
            "FileNotFoundError: 没有可用的项目自动恢复副本");
}

// A checkpoint set aside keeps its bytes under names of its own, beside anything set aside before
// (never over it), and leaves the store's names to the next checkpoint.
TEST(ProjectRecovery, SetAsideMovesTheFilesOutOfTheStoresWayAndReplacesNothing) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path());
  EXPECT_EQ(store.set_aside(), std::vector<fs::path>{});  // nothing stored: nothing to move

  std::vector<fs::path> kept;
  std::vector<std::string> bytes;
  for (int round = 0; round < 2; ++round) {
    ExperimentPlan plan = named_plan("round " + std::to_string(round));
    store.write(plan, std::nullopt, "0.19.3");
    bytes.push_back(testing::read_file(store.project_path()));
    bytes.push_back(testing::read_file(store.metadata_path()));
    const std::vector<fs::path> moved = store.set_aside();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].parent_path(), store.root());
    EXPECT_EQ(moved[0].extension(), ".yaml");
    EXPECT_EQ(moved[1], fs::path(moved[0]).replace_extension(".json"));
    EXPECT_TRUE(moved[0].filename().string().starts_with("project-recovery-kept-"));
    EXPECT_FALSE(store.candidate());
    kept.insert(kept.end(), moved.begin(), moved.end());
  }
  // Set aside within the same second, the second pair takes the next free name.
  ASSERT_EQ(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(testing::read_file(kept[i]), bytes[i]);
  EXPECT_NE(kept[0], kept[2]);

  // A lone description is moved as it is.
  testing::write_file(store.metadata_path(), "{not json");
  const std::vector<fs::path> lone = store.set_aside();
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].extension(), ".json");
  EXPECT_EQ(testing::read_file(lone[0]), "{not json");

  ExperimentPlan next = named_plan("next");
  store.write(next, std::nullopt, "0.19.3");
  EXPECT_TRUE(store.candidate());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(testing::read_file(kept[i]), bytes[i]);
}

TEST(ProjectRecovery, FailedWritesKeepTheEarlierCheckpoint) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path());
  ExperimentPlan first = named_plan("first");
  store.write(first, std::string("/p.yaml"), "0.19.3");
  const std::string yaml = testing::read_file(store.project_path());
  const std::string json = testing::read_file(store.metadata_path());

  // An invalid plan is refused before either file changes.
  ExperimentPlan invalid = named_plan("invalid");
  invalid.workflow_graph.edges.push_back({"nope", "start", domain::WorkflowEdgeKind::NEXT});
  EXPECT_NE(testing::typed_error_text([&] { store.write(invalid, std::nullopt, "0.19.3"); }),
            "no error");
  EXPECT_EQ(testing::read_file(store.project_path()), yaml);
  EXPECT_EQ(testing::read_file(store.metadata_path()), json);

  // The project file cannot be replaced (a folder stands in its way): the metadata written just
  // before is put back, so the pair still describes the earlier checkpoint.
  fs::rename(store.project_path(), dir.path() / "kept.yaml");
  fs::create_directories(store.project_path() / "blocker");
  ExperimentPlan second = named_plan("second");
  EXPECT_NE(testing::typed_error_text([&] { store.write(second, std::nullopt, "0.20.0"); }),
            "no error");
  EXPECT_EQ(testing::read_file(store.metadata_path()), json);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.yaml", "project-recovery.json",
                                             "project-recovery.yaml"}));
  fs::remove_all(store.project_path());
  fs::rename(dir.path() / "kept.yaml", store.project_path());
  EXPECT_EQ(store.load(default_pattern_factory()).name, "first");
}

// A checkpoint is read as a project file is: nesting past the reader's bound is refused whether
// it is written out or built through aliases, and the checkpoint stays for the operator to see.
TEST(ProjectRecovery, ACheckpointNestedTooDeepIsRefusedHoweverItIsBuilt) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path());
  ExperimentPlan plan = named_plan("x");
  store.write(plan, std::nullopt, "0.19.3");
  // The deepest value 513 levels below the root (integrations' entries stand at 2).
  const std::string head = "version: 20\nintegrations:\n";
  for (const std::string& text : {head + "  b: " + testing::nested_lists(511, "0") + "\n",
                                  head + "  a: &a " + testing::nested_lists(300, "0") +
                                      "\n  b: " + testing::nested_lists(211, "*a") + "\n"}) {
    testing::write_file(store.project_path(), text);
    EXPECT_EQ(testing::typed_error_text([&] { store.load(default_pattern_factory()); }),
              "ValueError: Invalid experiment YAML: " + store.project_path().string() +
                  ": YAML nesting deeper than 512 levels");
    EXPECT_TRUE(store.candidate());
  }
}

// The checkpoint holds unsaved work: it stays owner-only unless an earlier checkpoint file was
// given other bits. A link put in its place, or in its description's, is replaced, and its
// target, its target's bits and a missing target take no part.
TEST(ProjectRecovery, CheckpointBitsComeFromAnEarlierCheckpointNeverFromALinksTarget) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  fs::create_directories(store.root());
  const fs::path shared = dir.path() / "shared.yaml";
  testing::write_file(shared, "kept: true\n");
  fs::permissions(shared, fs::perms(0644));
  const fs::path nowhere = dir.path() / "nowhere";
  auto mode_of = [](const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions());
  };
  const struct {
    const char* label;
    std::function<void()> place;  // what stands at the checkpoint's name before the write
    unsigned expected_mode;
  } cases[] = {
      {"nothing", [] {}, 0600},
      {"an earlier checkpoint opened to the group",
       [&] {
         testing::write_file(store.project_path(), "version: 20\n");
         fs::permissions(store.project_path(), fs::perms(0640));
       },
       0640},
      {"a link to a readable file", [&] { fs::create_symlink(shared, store.project_path()); },
       0600},
      {"a dangling link", [&] { fs::create_symlink(nowhere, store.project_path()); }, 0600},
      {"a link to a readable file at the description",
       [&] {
         fs::remove(store.metadata_path());
         fs::create_symlink(shared, store.metadata_path());
       },
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.place();
    ExperimentPlan plan = named_plan(c.label);
    store.write(plan, std::nullopt, "0.19.3");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.project_path())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.metadata_path())));
    EXPECT_EQ(mode_of(store.project_path()), c.expected_mode);
    EXPECT_EQ(store.load(default_pattern_factory()).name, c.label);
    EXPECT_TRUE(store.candidate());
    fs::remove(store.project_path());
  }
  EXPECT_EQ(testing::read_file(shared), "kept: true\n");
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_FALSE(fs::exists(nowhere));
}

// A path is the checkpoint when the file a save of it writes is one of the store's two files: the
// writer follows a link chain to its end (a link naming a file not made yet included) and writes
// the last name in the folder it leads to. So whatever spells the store's folder and names (links
// absolute, relative or chained, a second path to the same folder, as a bind mount would give) is
// the checkpoint, with or without a checkpoint on disk, and nothing else is.
TEST(ProjectRecovery, ThePathsThatLeadAWriteToTheCheckpointsFilesAreTheCheckpoint) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  fs::create_directories(store.root());
  fs::create_directories(dir.path() / "docs" / "deeper");
  fs::create_directory_symlink(store.root(), dir.path() / "alias");
  const fs::path docs = dir.path() / "docs";
  const struct {
    const char* label;
    fs::path path;
    fs::path link_to;  // when set, `path` is made a link holding this
    bool checkpoint;
  } cases[] = {
      {"the project file", store.project_path(), {}, true},
      {"the description", store.metadata_path(), {}, true},
      {"an absolute link", docs / "absolute.yaml", store.project_path(), true},
      {"a relative link", docs / "relative.yaml", "../Recovery/project-recovery.yaml", true},
      {"a chain of two", docs / "deeper" / "chain.yaml", "../absolute.yaml", true},
      {"a link to the description", docs / "description.yaml", store.metadata_path(), true},
      {"the folder by a second path", dir.path() / "alias" / "project-recovery.yaml", {}, true},
      {"a link through the second path", docs / "via.yaml",
       dir.path() / "alias" / "project-recovery.json", true},
      {"a detour through a parent",
       store.root() / ".." / "Recovery" / "project-recovery.yaml",
       {},
       true},
      {"another file in the folder", store.root() / "other.yaml", {}, false},
      {"a set-aside copy", store.root() / "project-recovery-kept-20260101-000000.yaml", {}, false},
      {"the same name elsewhere", docs / "project-recovery.yaml", {}, false},
      {"a link to another file in the folder", docs / "other.yaml", store.root() / "other.yaml",
       false},
      {"a link to a link to the folder", docs / "folder.yaml", dir.path() / "alias", false},
  };
  for (const auto& c : cases)
    if (!c.link_to.empty()) fs::create_symlink(c.link_to, c.path);
  for (const bool stored : {false, true}) {
    if (stored) {
      ExperimentPlan plan = named_plan("stored");
      store.write(plan, std::nullopt, "0.19.3");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (stored ? ", checkpoint stored" : ", no checkpoint"));
      EXPECT_EQ(store.holds(c.path), c.checkpoint);
    }
  }
}

// The store reads regular files only: a pipe, a device node or a folder at either of its names
// (or at the end of a link there) is refused at once with the system's words, by the candidate, the
// load and the next write alike, never opened for a writer that will not come. Set aside, it leaves
// the names to the next checkpoint.
TEST(ProjectRecovery, APipeOrAFolderInTheCheckpointsPlaceIsRefusedNeverWaitedOn) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  const fs::path elsewhere = dir.path() / "elsewhere.pipe";
  ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
  const auto pipe_at = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const struct {
    const char* label;
    bool at_description;
    std::function<void(const fs::path&)> place;
    std::string refusal;
  } cases[] = {
      {"a pipe as the description", true, pipe_at, "OSError: [Errno 95] Operation not supported"},
      {"a pipe as the project file", false, pipe_at, "OSError: [Errno 95] Operation not supported"},
      {"a link to a pipe as the description", true,
       [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       "OSError: [Errno 95] Operation not supported"},
      {"a folder as the description", true, [](const fs::path& p) { fs::create_directory(p); },
       "OSError: [Errno 21] Is a directory"},
  };
  testing::PipeWatch watch({elsewhere, store.project_path(), store.metadata_path()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExperimentPlan plan = named_plan("before");
    store.write(plan, std::nullopt, "0.19.3");
    const fs::path place = c.at_description ? store.metadata_path() : store.project_path();
    fs::remove(place);
    c.place(place);
    const std::string refusal = c.refusal + ": '" + place.string() + "'";
    EXPECT_EQ(testing::typed_error_text([&] { store.candidate(); }), refusal);
    EXPECT_EQ(testing::typed_error_text([&] { store.load(default_pattern_factory()); }), refusal);
    ExperimentPlan next = named_plan("next");
    EXPECT_EQ(testing::typed_error_text([&] { store.write(next, std::nullopt, "0.19.3"); }),
              refusal);
    const fs::file_type kind = fs::symlink_status(place).type();
    const std::vector<fs::path> kept = store.set_aside();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(fs::symlink_status(kept[c.at_description ? 1 : 0]).type(), kind);
    store.write(next, std::nullopt, "0.19.3");
    EXPECT_EQ(store.load(default_pattern_factory()).name, "next");
    fs::remove_all(store.root());
  }
  EXPECT_FALSE(watch.released()) << "a reader waited on a pipe";
}

}  // namespace
}  // namespace dlpc900

namespace dlpc900::project_recovery_test {

// A write that holds the writer's thread in its outcome until the test lets it go.
struct HeldWrite {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;

  ProjectCheckpointWriter::Done done() {
    return [this](const std::optional<RecoveryCandidate>&, std::exception_ptr) {
      reached.set_value();
      released.wait();
    };
  }
};

TEST(ProjectCheckpointWriter, WritesTheSameFilesInOrderAndNothingLandsAfterAClear) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  ProjectCheckpointWriter writer(store);

  // The same bytes as the store writes on the caller's thread.
  ExperimentPlan expected = named_plan("first");
  const std::string text = _checked_project_text(expected, store.project_path());
  std::promise<std::optional<RecoveryCandidate>> first;
  writer.write(named_plan("first"), std::string("/data/p.yaml"), "0.19.3",
               [&](const std::optional<RecoveryCandidate>& written, std::exception_ptr) {
                 first.set_value(written);
               });
  const std::optional<RecoveryCandidate> written = first.get_future().get();
  ASSERT_TRUE(written);
  EXPECT_EQ(store.candidate(), written);
  EXPECT_EQ(testing::read_file(store.project_path()), text);

  // While one write is under way, a newer request replaces the one still waiting: "second" is
  // never written, and its outcome never reported.
  HeldWrite held;
  writer.write(named_plan("held"), std::nullopt, "0.19.3", held.done());
  held.reached.get_future().wait();
  bool second_reported = false;
  writer.write(
      named_plan("second"), std::nullopt, "0.19.3",
      [&](const std::optional<RecoveryCandidate>&, std::exception_ptr) { second_reported = true; });
  std::promise<void> third;
  writer.write(
      named_plan("third"), std::nullopt, "0.19.3",
      [&](const std::optional<RecoveryCandidate>&, std::exception_ptr) { third.set_value(); });
  held.release.set_value();
  third.get_future().wait();
  writer.wait_idle();
  EXPECT_FALSE(second_reported);
  EXPECT_EQ(store.load(default_pattern_factory()).name, "third");

  // A clear waits for the write under way and drops the one waiting: afterwards nothing is on
  // disk, and nothing arrives later.
  HeldWrite again;
  writer.write(named_plan("under way"), std::nullopt, "0.19.3", again.done());
  again.reached.get_future().wait();
  writer.write(named_plan("waiting"), std::nullopt, "0.19.3", {});
  const std::uint64_t clears = writer.clears();
  auto cleared = std::async(std::launch::async, [&] { writer.clear(); });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  again.release.set_value();
  cleared.get();
  EXPECT_EQ(writer.clears(), clears + 1);
  writer.wait_idle();
  EXPECT_FALSE(fs::exists(store.project_path()));
  EXPECT_FALSE(fs::exists(store.metadata_path()));

  // A plan the store refuses is reported, not thrown.
  ExperimentPlan invalid = named_plan("invalid");
  invalid.output_orientation = "sideways";
  std::promise<std::exception_ptr> refused;
  writer.write(std::move(invalid), std::nullopt, "0.19.3",
               [&](const std::optional<RecoveryCandidate>& none, std::exception_ptr failure) {
                 EXPECT_FALSE(none);
                 refused.set_value(failure);
               });
  EXPECT_TRUE(refused.get_future().get());
  EXPECT_FALSE(store.candidate());
}

}  // namespace dlpc900::project_recovery_test
