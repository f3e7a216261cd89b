#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support_bundle.hpp"

// Named after the file: the benchmark programs compile in batches of files.
namespace support_bundle_bench {

using namespace dlpc900;

// A log tail of `bytes` as the program writes it: time stamp, level, pid, thread and logger, then
// a message. One line in `every` carries a credential in one of the forms the redaction hides;
// the others are ordinary device and page messages with colons, equals signs and paths.
std::string sample_log(std::size_t bytes, int every) {
  const std::vector<std::string> plain = {
      "Device job submitted: operation=pattern_upload frames=24 bytes=1048576",
      "Serial trigger bridge: port=/dev/ttyUSB0 baud=115200 state=open",
      "OTF upload finished: images=24 elapsed=1.532 s rate=15.7 MB/s",
      "Project saved: name=视觉实验 rows=400 patterns=24 modified=False",
      "Status poll: state=running mode=pattern_on_the_fly busy=True latency_ms=3.2",
      "Remote request: GET /api/v1/status 200 client=127.0.0.1 spin=3 basalt=2",
  };
  const std::vector<std::string> secrets = {
      "Update request: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc.def",
      R"(Body {"token": "abc123", "password": ["x", "y"], "user": "ann"})",
      "Environment: AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI db_password=s3cr3t pwd=hunter2",
      "Proxy reply: Set-Cookie: sid=abc; Path=/; HttpOnly",
      "Launched: tool --password hunter2 --token t0k --verbose",
      "Config: { password => hunter2, private_key => MIIEvQ, api-key: k-1 }",
  };
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t line = 0; out.size() < bytes; ++line) {
    out += "2026-03-04 05:06:07.089 | INFO     | pid=4242 | dlpc900-worker | dlpc900.gui.app | ";
    out += line % static_cast<std::size_t>(every) == 0 ? secrets[line / every % secrets.size()]
                                                       : plain[line % plain.size()];
    out += '\n';
  }
  return out;
}

void redact_repeatedly(benchmark::State& state, const std::string& log) {
  const std::vector<std::string> private_paths = {"/home/op/lab/projects"};
  for (auto _ : state) {
    std::string redacted = redact_diagnostic_text(log, private_paths);
    benchmark::DoNotOptimize(redacted.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(log.size()));
}

// Redacting the 5 MiB tail of one log file, as the diagnostic bundle does for each of them.
// Argument: one line in how many carries a credential (1: every line).
void BM_RedactDiagnosticLog(benchmark::State& state) {
  redact_repeatedly(state, sample_log(5'242'880, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RedactDiagnosticLog)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Log tails shaped to make a scan that looks ahead from every candidate go quadratic: each is
// a head and then one piece repeated, mostly on a single line, with the middle (if any) at a
// quarter of the way.
struct Hostile {
  std::string_view head, piece, middle;
};
constexpr Hostile kHostile[] = {
    {"", R"({"credentials": )"},                    // JSON credential objects that never close
    {"", R"("password": [)"},                       // lists that never close
    {"", "/home/./op/lab/x/../lab/./"},             // almost the private folder, again and again
    {"", R"(\/home\/op\/lab\/projectz)"},           // the folder's spelling, one letter off
    {"password=", "\\"},                            // one value of backslashes
    {"", "-----BEGIN RSA PRIVATE KEY-----\nMIIE"},  // key headers without an end
    {"", "bearer token: "},                         // names whose value is the next name
    {"", "eyJhbGciOiJ.eyJ"},                        // almost a JSON Web Token
    {"config:\n", "password: |\n"},                 // block indicators with no block
    // Runs of backslashes where a quote mark or an escaped line break could end them.
    {"https://", "\\"},                                      // a URL's user information
    {"token=[", "\\"},                                       // a list's items
    {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: ", "\\"},  // a key's header line
    {"token=", "\\", "\""},                                  // a quote mark after a long run
    {"\"token", "\\", "\": {"},                              // a JSON key quoted the same way
    {"Bearer ", "=token=\"=token"},                          // names inside a value
    {R"({"msg": ")", "token=a "},                            // assignments in one JSON string
    // Quote marks that may close a quoted value, the text a URL stands in, or a cookie.
    {"password=\"", R"(\", )"},
    {R"({"a": "https://x)", R"("y",[{)"},
    {R"({"m": "Cookie: )", R"(\\"}, )", "\"}"},
};

// Arguments: the shape, and the size in KiB (time should grow with it in proportion).
void BM_RedactHostileLog(benchmark::State& state) {
  const Hostile& shape = kHostile[state.range(0)];
  const auto bytes = static_cast<std::size_t>(state.range(1)) << 10;
  std::string log(shape.head);
  log.reserve(bytes + shape.piece.size() + shape.middle.size());
  while (log.size() < bytes / 4) log += shape.piece;
  log += shape.middle;
  while (log.size() < bytes) log += shape.piece;
  redact_repeatedly(state, log);
}
BENCHMARK(BM_RedactHostileLog)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kHostile)) - 1, 1),
                   {64, 256, 5120}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace support_bundle_bench
