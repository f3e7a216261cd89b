// A stand-in for the operator's firmware bridge, for tests. It speaks the bridge's command lines
// ("probe", "build" and "program", each with "--json"), builds a small image from its inputs,
// checks an image before "programming" it, and answers with progress lines and one JSON object
// on its last line.
//
// Tests steer it with "fake-bridge.json" beside the program, one object per command:
//   "progress"   lines printed before the reply
//   "stderr"     text written to standard error
//   "reply"      a literal last line instead of the built reply
//   "set"        members merged into the built reply; "drop" names members to remove
//   "exit"       the exit code (default 0)
//   "sleep_s"    seconds to sleep before anything is printed
//   "hold_file"  a path: wait (at most 60 s) until it exists before anything is printed, so that
//                a test decides when the command finishes
//   "blank_lines_after" blank lines printed after the reply
//   "write_image" false: "build" writes no image
// Every call is appended to "calls.jsonl" beside the program: pid, working folder, PATH and
// arguments.

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < length; ++i)
    out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
  return out.str();
}

// Options with values (the last one wins, "--pattern" collects) and bare flags.
struct CommandLine {
  std::string command;
  std::map<std::string, std::string> values;
  std::vector<std::string> patterns;
  std::vector<std::string> flags;

  bool has_flag(const std::string& flag) const {
    for (const auto& f : flags)
      if (f == flag) return true;
    return false;
  }
};

CommandLine parse(int argc, char** argv) {
  static const std::vector<std::string> with_value = {
      "--manifest", "--output",          "--compression",     "--base", "--batch", "--pattern",
      "--image",    "--expected-sha256", "--flash-parameters"};
  CommandLine line;
  if (argc > 1) line.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    bool takes_value = false;
    for (const auto& v : with_value) takes_value = takes_value || v == arg;
    if (takes_value && i + 1 < argc) {
      if (arg == "--pattern")
        line.patterns.push_back(argv[++i]);
      else
        line.values[arg] = argv[++i];
    } else {
      line.flags.push_back(arg);
    }
  }
  return line;
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "fake bridge: " << problem << "\n";
  std::exit(2);
}

void require(const CommandLine& line, const std::vector<std::string>& values,
             const std::vector<std::string>& flags) {
  for (const auto& v : values)
    if (!line.values.count(v)) usage("missing " + v);
  for (const auto& f : flags)
    if (!line.has_flag(f)) usage("missing " + f);
}

ordered_json probe_reply() {
  return ordered_json{{"ok", true},
                      {"protocol_version", 1},
                      {"bridge_version", "fake-1.0"},
                      {"supports_build", true},
                      {"supports_program", true},
                      {"preserves_bootloader", true},
                      {"sets_default_batch", true},
                      {"sets_startup_normal", true},
                      {"readback_verify", true}};
}

ordered_json build_reply(const CommandLine& line, bool write_image) {
  require(line, {"--manifest", "--output", "--compression", "--base", "--batch"},
          {"--startup-normal", "--set-default-batch", "--preserve-bootloader", "--json"});
  std::string image = "FAKE DLPC900 IMAGE v1\ncompression " + line.values.at("--compression") +
                      "\nbase " + sha256_hex(read_file(line.values.at("--base"))) + "\nbatch " +
                      sha256_hex(read_file(line.values.at("--batch"))) + "\n";
  for (const auto& pattern : line.patterns)
    image += "pattern " + sha256_hex(read_file(pattern)) + "\n";
  if (write_image) std::ofstream(line.values.at("--output"), std::ios::binary) << image;
  return ordered_json{{"ok", true},
                      {"sha256", sha256_hex(image)},
                      {"pattern_count", line.patterns.size()},
                      {"default_batch_index", 0},
                      {"bootloader_preserved", true},
                      {"default_batch_configured", true},
                      {"startup_state_normal", true}};
}

ordered_json program_reply(const CommandLine& line) {
  require(line, {"--image", "--expected-sha256", "--flash-parameters"},
          {"--preserve-bootloader", "--readback-verify", "--json"});
  const std::string digest = sha256_hex(read_file(line.values.at("--image")));
  if (digest != line.values.at("--expected-sha256"))
    return ordered_json{{"ok", false}, {"error", "image digest differs from --expected-sha256"}};
  if (read_file(line.values.at("--flash-parameters")).empty())
    return ordered_json{{"ok", false}, {"error", "empty Flash parameter file"}};
  return ordered_json{{"ok", true},
                      {"programmed", true},
                      {"verified", true},
                      {"bootloader_preserved", true},
                      {"readback_verified", true},
                      {"image_sha256", digest},
                      {"device_model", "DLP6500"},
                      {"firmware_version", "fake-7.4"}};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  const CommandLine line = parse(argc, argv);

  ordered_json call{{"pid", static_cast<long>(::getpid())},
                    {"cwd", fs::current_path().string()},
                    {"path_env", std::getenv("PATH") ? std::getenv("PATH") : ""},
                    {"args", std::vector<std::string>(argv + 1, argv + argc)}};
  std::ofstream(folder / "calls.jsonl", std::ios::app) << call.dump() << "\n";

  ordered_json config = ordered_json::object();
  const std::string config_text = read_file(folder / "fake-bridge.json");
  if (!config_text.empty()) config = ordered_json::parse(config_text);
  const ordered_json steer = config.value(line.command, ordered_json::object());

  if (steer.contains("sleep_s"))
    std::this_thread::sleep_for(std::chrono::duration<double>(steer["sleep_s"].get<double>()));

  if (steer.contains("hold_file")) {
    const fs::path hold = steer["hold_file"].get<std::string>();
    for (int i = 0; i < 6000 && !fs::exists(hold); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ordered_json reply;
  if (line.command == "probe")
    reply = probe_reply();
  else if (line.command == "build")
    reply = build_reply(line, steer.value("write_image", true));
  else if (line.command == "program")
    reply = program_reply(line);
  else
    usage("unknown command '" + line.command + "'");
  if (steer.contains("set"))
    for (const auto& [key, value] : steer["set"].items()) reply[key] = value;
  if (steer.contains("drop"))
    for (const auto& key : steer["drop"]) reply.erase(key.get<std::string>());

  if (steer.contains("progress"))
    for (const auto& text : steer["progress"]) std::cout << text.get<std::string>() << "\n";
  if (steer.contains("stderr")) std::cerr << steer["stderr"].get<std::string>();
  std::cout << (steer.contains("reply") ? steer["reply"].get<std::string>() : reply.dump()) << "\n";
  for (int i = 0; i < steer.value("blank_lines_after", 0); ++i) std::cout << "\n";
  std::cout.flush();
  return steer.value("exit", 0);
}
