#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/remote_control.hpp"
#include "memory_probe.hpp"
#include "raw_http_client.hpp"

namespace {

using namespace dlpc900;

// One loopback round trip of GET /api/v1/status: connect, send, read the reply until the server
// closes. The limiter's clock moves a second per request, so the rate limit never answers.
void BM_RemoteStatusRoundTrip(benchmark::State& state) {
  const std::string token = generate_remote_token();
  RemoteApiConfig config;
  config.port = 0;
  RemoteServerOptions options;
  options.monotonic_clock = [tick = std::make_shared<std::atomic<std::int64_t>>(0)] {
    return std::chrono::seconds(tick->fetch_add(1));
  };
  RemoteControlServer server(
      config, token, [](const RemoteCommandRequest&) {}, {}, options);
  server.update_snapshot(support::Map{{"connected", true},
                                      {"device_state", "running"},
                                      {"project", "视觉实验"},
                                      {"sequences", support::List{}}});
  const int port = server.start();
  const std::string request =
      "GET /api/v1/status HTTP/1.0\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t total = 0;
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total == 0) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(total);
  }
  server.stop();
  server.wait_request_threads_idle(std::chrono::seconds(10));
}
BENCHMARK(BM_RemoteStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// ---- floods ------------------------------------------------------------------------------

// Named after the file: the benchmark programs compile in batches of files.
namespace remote_control_bench {

using namespace dlpc900;
namespace memory = dlpc900::bench::memory;
using dlpc900::testing::connect_to;
using dlpc900::testing::read_to_end;
using dlpc900::testing::round_trip;

int status_of(const std::string& raw) {
  return raw.starts_with("HTTP/1.0 ") && raw.size() >= 12 ? std::atoi(raw.c_str() + 9) : 0;
}

// Answers by status, filled from several threads.
struct Tally {
  std::mutex mutex;
  std::map<int, int> statuses;
  void add(int status) {
    std::lock_guard lock(mutex);
    ++statuses[status];
  }
  int operator[](int status) {
    std::lock_guard lock(mutex);
    return statuses[status];
  }
  int total() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [status, count] : statuses) n += count;
    return n;
  }
};

// A server as the program runs it: default limits, the steady clock, and an audit sink that
// copies every event to the heap and hands it on under a lock, as the page's sink does. The
// command sink may take `sink_delay`, as a main window that is slow to take a command does.
struct FloodedServer {
  std::string token = generate_remote_token();
  std::mutex audit_mutex;
  std::size_t audits = 0;
  RemoteControlServer server;
  int port = 0;

  explicit FloodedServer(int request_threads = MAX_REMOTE_REQUEST_THREADS,
                         std::chrono::milliseconds sink_delay = {})
      : server(
            config(), token,
            [sink_delay](const RemoteCommandRequest&) { std::this_thread::sleep_for(sink_delay); },
            [this](const RemoteAuditEvent& event) {
              auto copy = std::make_shared<const RemoteAuditEvent>(event);
              std::lock_guard lock(audit_mutex);
              audits += copy->status_code > 0;
            },
            options(request_threads)) {
    port = server.start();
  }
  ~FloodedServer() {
    server.stop();
    server.wait_request_threads_idle(std::chrono::seconds(10));
  }
  static RemoteServerOptions options(int request_threads) {
    RemoteServerOptions o;
    o.max_request_threads = request_threads;
    return o;
  }
  static RemoteApiConfig config() {
    RemoteApiConfig c;
    c.port = 0;
    return c;
  }
  std::string command(std::string_view path) const {
    return "POST " + std::string(path) + " HTTP/1.0\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 2\r\n\r\n{}";
  }
};

// What both floods count: the client's commands, how many were answered 202 and how many were
// turned away busy (503), the flood's own busy answers, and the process's peak memory.
void report_flood(benchmark::State& state, Tally& commands, Tally& flood_answers) {
  state.counters["commands"] = commands.total();
  state.counters["commands_503"] = commands[503];
  state.counters["commands_202"] = commands[202];
  state.counters["flood_503"] = flood_answers[503];
  state.counters["peak_rss_MiB"] = memory::peak_mib();
}

// Clients without the token send 20,000 commands as fast as they are answered, while a client
// with the token posts a command every `period` ms. Arguments: the flood's clients, the period,
// and the server's request threads (32 as the program runs it, fewer to make the race common).
// Counted: the client's commands and how many were turned away busy (503), the flood's refusals
// per second and its own busy answers.
void BM_RemoteCommandsUnderTokenlessFlood(benchmark::State& state) {
  const int flood_threads = static_cast<int>(state.range(0));
  const auto period = std::chrono::milliseconds(state.range(1));
  const int request_threads = static_cast<int>(state.range(2));
  constexpr int kFloodRequests = 20'000;
  memory::reset_peak();
  Tally commands;
  Tally flood_answers;
  double flood_seconds = 0;
  for (auto _ : state) {
    FloodedServer target(request_threads);
    std::atomic<int> sent{0};
    std::atomic<int> finished{0};
    const auto flood_start = std::chrono::steady_clock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < flood_threads; ++t) {
      flood.emplace_back([&] {
        const std::string request = "POST /api/v1/sequence/stop HTTP/1.0\r\n\r\n";
        while (sent.fetch_add(1) < kFloodRequests)
          flood_answers.add(status_of(round_trip(target.port, request)));
        ++finished;
      });
    }
    for (int i = 0; finished.load() < flood_threads; ++i) {
      const auto next = std::chrono::steady_clock::now() + period;
      commands.add(status_of(
          round_trip(target.port,
                     target.command(i % 2 ? "/api/v1/sequence/stop" : "/api/v1/sequence/start"))));
      std::this_thread::sleep_until(next);
    }
    for (auto& t : flood) t.join();
    flood_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  }
  report_flood(state, commands, flood_answers);
  state.counters["flood_refusals_per_s"] =
      (flood_answers[401] + flood_answers[429]) / flood_seconds;
}
BENCHMARK(BM_RemoteCommandsUnderTokenlessFlood)
    ->ArgNames({"flood_clients", "period_ms", "request_threads"})
    ->Args({16, 100, MAX_REMOTE_REQUEST_THREADS})
    ->Args({64, 100, MAX_REMOTE_REQUEST_THREADS})
    ->Args({16, 100, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Clients without the token ask for the health check as fast as they are answered, while a
// client with the token posts 10 commands, one every 100 ms, each on a connection of its own and
// each held in the command sink for `sink_ms`. Arguments: the flood's clients, the sink's delay,
// and the server's request threads (32 as the program runs it; 12 leaves the commands two spare,
// which makes the race common on two cores). Counted: the commands answered 202 and turned away
// busy (503), the flood's health replies per second and its own busy answers.
void BM_RemoteCommandsUnderHealthFlood(benchmark::State& state) {
  const int flood_threads = static_cast<int>(state.range(0));
  const auto sink_delay = std::chrono::milliseconds(state.range(1));
  const int request_threads = static_cast<int>(state.range(2));
  constexpr int kCommands = 10;
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  memory::reset_peak();
  Tally commands;
  Tally flood_answers;
  double flood_seconds = 0;
  for (auto _ : state) {
    FloodedServer target(request_threads, sink_delay);
    std::atomic<bool> done{false};
    const auto flood_start = std::chrono::steady_clock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < flood_threads; ++t) {
      flood.emplace_back([&] {
        const std::string request = "GET /api/v1/health HTTP/1.0\r\n\r\n";
        while (!done) flood_answers.add(status_of(round_trip(target.port, request)));
      });
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kCommands; ++i) {
      const auto next = std::chrono::steady_clock::now() + kPeriod;
      senders.emplace_back([&, i] {
        const char* path = i % 2 ? "/api/v1/sequence/stop" : "/api/v1/sequence/start";
        commands.add(status_of(round_trip(target.port, target.command(path))));
      });
      std::this_thread::sleep_until(next);
    }
    for (auto& t : senders) t.join();
    done = true;
    for (auto& t : flood) t.join();
    flood_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  }
  report_flood(state, commands, flood_answers);
  state.counters["health_per_s"] = flood_answers[200] / flood_seconds;
}
BENCHMARK(BM_RemoteCommandsUnderHealthFlood)
    ->ArgNames({"flood_clients", "sink_ms", "request_threads"})
    ->Args({16, 2000, MAX_REMOTE_REQUEST_THREADS})
    ->Args({64, 2000, MAX_REMOTE_REQUEST_THREADS})
    ->Args({16, 2000, 12})
    ->Args({64, 2000, 12})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Clients that hold a connection each, on which they send `first_bytes` (nothing: an idle socket)
// and wait, and connect again whenever the server cuts them.
class ReconnectingFlood {
 public:
  ReconnectingFlood(int port, int clients, std::string first_bytes)
      : first_bytes_(std::move(first_bytes)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~ReconnectingFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int cuts() const { return cuts_.load(); }

 private:
  void run(int port) {
    char buf[512];
    while (!stop_) {
      const int fd = connect_to(port);
      if (!first_bytes_.empty()) ::send(fd, first_bytes_.data(), first_bytes_.size(), MSG_NOSIGNAL);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) > 0) continue;  // the busy answer; its end comes next
        ++cuts_;
        break;
      }
      ::close(fd);
    }
  }

  const std::string first_bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::vector<std::thread> threads_;
};

// Where a command's first write ends: inside the request line (after 30 bytes), right after the
// Authorization line, or at the end of the request (no second write).
enum class FirstWrite { kThirtyBytes, kToAuthorization, kWhole };

// 20 commands with the token among 200 reconnecting clients that send `flood_bytes` after each
// connect. Each command's client is held up for `hold_up` between its connect and its first write,
// as a client's thread on a busy machine, then sends its first write and, 100 ms later, the rest.
// Counted: answers 202, busy answers (503) and connections closed without an answer.
void commands_among_reconnecting_clients(benchmark::State& state, FirstWrite first_write,
                                         const std::string& flood_bytes,
                                         std::chrono::milliseconds hold_up) {
  constexpr int kAttempts = 20;
  memory::reset_peak();
  Tally answers;
  int cuts = 0;
  for (auto _ : state) {
    FloodedServer target;
    const std::string request = target.command("/api/v1/sequence/start");
    std::size_t split = 30;
    if (first_write == FirstWrite::kToAuthorization)
      split = request.find("\r\n", request.find("Authorization")) + 2;
    else if (first_write == FirstWrite::kWhole)
      split = request.size();
    ReconnectingFlood flood(target.port, 200, flood_bytes);
    for (int i = 0; i < kAttempts; ++i) {
      const int fd = connect_to(target.port);
      std::this_thread::sleep_for(hold_up);
      ::send(fd, request.data(), split, MSG_NOSIGNAL);
      if (split < request.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's own pause
        ::send(fd, request.data() + split, request.size() - split, MSG_NOSIGNAL);
      }
      answers.add(status_of(read_to_end(fd, std::chrono::seconds(10))));
      ::close(fd);
    }
    cuts += flood.cuts();
  }
  state.counters["answered_202"] = answers[202];
  state.counters["busy_503"] = answers[503];
  state.counters["unanswered"] = answers[0];
  state.counters["flood_cuts"] = cuts;
  state.counters["peak_rss_MiB"] = memory::peak_mib();
}

// The head in two writes 100 ms apart. Arguments: where the first write ends, 0 after 30 bytes
// (inside the request line), 1 after the Authorization line; and what the flood's clients send,
// 0 nothing (idle sockets), 1 one byte (heads that have begun).
void BM_RemoteSplitHeadUnderReconnectingFlood(benchmark::State& state) {
  commands_among_reconnecting_clients(
      state, state.range(0) != 0 ? FirstWrite::kToAuthorization : FirstWrite::kThirtyBytes,
      state.range(1) != 0 ? "G" : "", {});
}
BENCHMARK(BM_RemoteSplitHeadUnderReconnectingFlood)
    ->ArgNames({"after_authorization", "flood_sends_byte"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A client whose first write comes late among heads that have begun: the flood's clients send one
// byte each. Arguments: the whole request in one write (1), or the head to the Authorization line
// and the rest 100 ms later (0); and the client's hold-up between its connect and its first write
// in ms.
void BM_RemoteLateFirstWriteAmongBegunHeads(benchmark::State& state) {
  commands_among_reconnecting_clients(
      state, state.range(0) != 0 ? FirstWrite::kWhole : FirstWrite::kToAuthorization, "G",
      std::chrono::milliseconds(state.range(1)));
}
BENCHMARK(BM_RemoteLateFirstWriteAmongBegunHeads)
    ->ArgNames({"whole", "hold_up_ms"})
    ->ArgsProduct({{0, 1}, {0, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace remote_control_bench
