#pragma once
// The stand-in firmware bridge (tests/firmware_bridge/fake_bridge.cpp), installed into a test's
// own folder as <root>/tools/ti_firmware_bridge/bin/dlpc900-firmware-bridge.exe, with its steering
// file and its call log. The program is built beside the test programs, under tests/firmware_bridge.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/json.hpp"
#include "dlpc900/support/value.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

class FakeFirmwareBridge {
 public:
  // Copies the program (a copy, not a link: the fake finds its steering file beside itself).
  explicit FakeFirmwareBridge(const std::filesystem::path& root)
      : path_(root / "tools/ti_firmware_bridge/bin/dlpc900-firmware-bridge.exe") {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::copy_file(build_path("tests/firmware_bridge/fake_firmware_bridge"), path_);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string path_text() const { return path_.string(); }
  std::filesystem::path folder() const { return path_.parent_path(); }

  // Replaces the steering file, e.g. R"({"build": {"drop": ["sha256"]}})".
  void steer(std::string_view json) const {
    std::ofstream(folder() / "fake-bridge.json", std::ios::binary) << json;
  }

  // One mapping per call so far: "pid", "cwd", "path_env", "args".
  std::vector<support::Map> calls() const {
    std::ifstream in(folder() / "calls.jsonl", std::ios::binary);
    std::vector<support::Map> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(support::parse_json(line).as_map());
    return out;
  }

  // The first argument of every call, in order ("probe", "build", "program").
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const support::Map& call : calls()) {
      const support::List& args = call.at("args").as_list();
      out.push_back(args.empty() ? "" : args.front().as_text());
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace dlpc900::testing
