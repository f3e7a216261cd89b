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
#include "dlpc900/support/atomic_write.hpp"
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
                "\"0.19.3\",\n  \"source_sha256\": null\n}\n");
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

// Whether a saved project already holds a copy's work is read from the content: the copy records
// the identity of the project file as it stood when the copy was taken, and the project holds the
// copy's work once it has been saved since, whatever the file times say (a copy whose write was
// under way when Save began lands after the save). A copy from an earlier release, which records no
// identity, is judged by file times as before.
TEST(ProjectRecovery, ASavedProjectHoldsACopysWorkOnceSavedSinceTheCopyWasTaken) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  const fs::path source = dir.path() / "project.yaml";
  const fs::path pipe = dir.path() / "pipe.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto set_time = [](const fs::path& path, int seconds_from_now) {
    fs::last_write_time(path,
                        fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
  };
  const std::string some_identity(64, 'a');
  struct Case {
    const char* label;
    std::optional<fs::path> source;       // as the copy names it
    std::optional<std::string> identity;  // "": the source's; none: as earlier releases wrote
    bool saved_since;                     // the project file changed after the copy was taken
    int copy_age_s;                       // the copy's file time, against the project's
    bool superseded;
  };
  const Case cases[] = {
      {"saved since, the copy landing later", source, "", true, +60, true},
      {"saved since, the copy landing earlier", source, "", true, -60, true},
      {"not saved since, the project's time later", source, "", false, -60, false},
      {"not saved since", source, "", false, +60, false},
      {"an earlier release's copy older than the project", source, std::nullopt, false, -60, true},
      {"an earlier release's copy newer than the project", source, std::nullopt, true, +60, false},
      {"a project never saved", std::nullopt, std::nullopt, false, +60, false},
      {"a project file gone", dir.path() / "gone.yaml", some_identity, false, +60, false},
      {"a pipe named as the project", pipe, some_identity, false, +60, false},
      {"a pipe named by an earlier release", pipe, std::nullopt, false, +60, false},
  };
  testing::PipeWatch watch({pipe});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_file(source, "version: 20\nname: saved\n");
    std::optional<std::string> identity = c.identity;
    if (identity && identity->empty()) identity = project_file_sha256(*c.source);
    ExperimentPlan plan = named_plan(c.label);
    std::optional<std::string> named;
    if (c.source) named = c.source->string();
    const RecoveryCandidate written = store.write(plan, named, "0.19.3", identity);
    if (c.saved_since) testing::write_file(source, "version: 20\nname: saved again\n");
    set_time(source, 0);
    set_time(store.project_path(), c.copy_age_s);
    const std::optional<RecoveryCandidate> read = store.candidate();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, written);
    EXPECT_EQ(read->source_sha256, identity);
    EXPECT_EQ(store.superseded(*read), c.superseded);
  }
  EXPECT_FALSE(watch.released()) << "a reader waited on a pipe";

  // The identity is the SHA-256 of the bytes; a description naming none reads as an earlier
  // release's, and one naming something else is refused as the other fields are.
  testing::write_file(source, "abc");
  EXPECT_EQ(project_file_sha256(source),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::pair<std::string, std::string> fields[] = {
      {R"(, "source_sha256": null)", ""},
      {R"(, "source_sha256": 5)", "ValueError: 自动恢复元数据中的原项目内容标识无效"},
      {R"(, "source_sha256": "BA7816BF")", "ValueError: 自动恢复元数据中的原项目内容标识无效"},
  };
  for (const auto& [field, error] : fields) {
    SCOPED_TRACE(field);
    testing::write_file(store.metadata_path(),
                        R"({"schema": 1, "saved_at": "t", "source_project": ")" + source.string() +
                            R"(", "application_version": "0.19.3")" + field + "}");
    if (error.empty()) {
      ASSERT_TRUE(store.candidate());
      EXPECT_FALSE(store.candidate()->source_sha256);
    } else {
      EXPECT_EQ(testing::typed_error_text([&] { store.candidate(); }), error);
    }
  }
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

namespace dlpc900::project_recovery_test {

// A copy records the project file as it stood when the copy was asked for, not as it stands when
// the writer gets to it: a copy still waiting while the project is saved lands after the save and
// is judged held by it. Each copy asked for later records the file as it stands then, also after a
// change in place that keeps the file's size and modification time.
TEST(ProjectCheckpointWriter, RecordsTheProjectFileAsItStoodWhenTheCopyWasAskedFor) {
  TempDir dir;
  ProjectRecoveryStore store(dir.path() / "Recovery");
  ProjectCheckpointWriter writer(store);
  const fs::path source = dir.path() / "project.yaml";
  testing::write_file(source, "version: 20\nname: before\n");
  const std::string before = project_file_sha256(source);

  const auto copy_now = [&](const std::string& name) {
    std::promise<std::optional<RecoveryCandidate>> landed;
    writer.write(named_plan(name), source.string(), "0.19.3",
                 [&](const std::optional<RecoveryCandidate>& written, std::exception_ptr) {
                   landed.set_value(written);
                 });
    return landed.get_future().get();
  };
  EXPECT_EQ(copy_now("first")->source_sha256, before);

  HeldWrite held;
  writer.write(named_plan("held"), std::nullopt, "0.19.3", held.done());
  held.reached.get_future().wait();
  std::promise<std::optional<RecoveryCandidate>> landed;
  writer.write(named_plan("taken before the save"), source.string(), "0.19.3",
               [&](const std::optional<RecoveryCandidate>& written, std::exception_ptr) {
                 landed.set_value(written);
               });
  support::atomic_write(source, "version: 20\nname: saved\n");  // the save
  held.release.set_value();
  const std::optional<RecoveryCandidate> late = landed.get_future().get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->source_sha256, before);
  EXPECT_EQ(store.candidate(), late);
  EXPECT_TRUE(store.superseded(*late));

  const std::optional<RecoveryCandidate> after = copy_now("taken after the save");
  EXPECT_EQ(after->source_sha256, project_file_sha256(source));
  EXPECT_FALSE(store.superseded(*after));

  // The same size, the same file, and its modification time set back as `touch -r` would.
  const fs::file_time_type modified = fs::last_write_time(source);
  testing::write_file(source, "version: 20\nname: SAVED\n");
  fs::last_write_time(source, modified);
  const std::optional<RecoveryCandidate> in_place = copy_now("after a change in place");
  EXPECT_EQ(in_place->source_sha256, project_file_sha256(source));
  EXPECT_NE(in_place->source_sha256, after->source_sha256);
  EXPECT_FALSE(store.superseded(*in_place));
}

}  // namespace dlpc900::project_recovery_test
