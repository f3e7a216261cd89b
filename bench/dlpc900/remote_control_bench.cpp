#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "dlpc900/remote_control.hpp"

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
