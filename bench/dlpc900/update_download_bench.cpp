// Downloading and hashing a 256 MiB installer from a server on 127.0.0.1: one pass that reads,
// hashes and writes each chunk, plus the final flush to disk and the rename.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "dlpc900/support/hashing.hpp"
#include "dlpc900/update_security.hpp"
#include "http_test_server.hpp"

namespace {

void BM_DownloadAndHashInstaller(benchmark::State& state) {
  constexpr std::int64_t kSize = 256LL << 20;
  constexpr std::size_t kBlock = 1 << 20;
  std::string block(kBlock, '\0');
  std::mt19937 random(5);
  for (char& c : block) c = static_cast<char>(random());
  dlpc900::support::Sha256 hash;
  for (std::int64_t at = 0; at < kSize; at += kBlock) hash.update(block);

  dlpc900::testing::HttpTestServer server;
  dlpc900::testing::ScriptedResponse response;
  response.stream_bytes = kSize;
  response.fill = [&block](std::int64_t offset, char* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t at =
          static_cast<std::size_t>(offset + static_cast<std::int64_t>(done)) % kBlock;
      const std::size_t take = std::min(n - done, kBlock - at);
      std::memcpy(out + done, block.data() + at, take);
      done += take;
    }
  };
  server.route("/Quorvel-v9.0.0-Setup.exe", response);

  dlpc900::UpdateManifest manifest;
  manifest.version = "9.0.0";
  manifest.url = server.url("/Quorvel-v9.0.0-Setup.exe");
  manifest.sha256 = hash.hexdigest();
  manifest.size = kSize;
  manifest.trusted_hosts = {"127.0.0.1"};

  std::string templ = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(templ.data());
  const auto destination = dir / "Quorvel-v9.0.0-Setup.exe";
  for (auto _ : state) {
    std::filesystem::remove(destination);
    dlpc900::download_installer(manifest, destination);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DownloadAndHashInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
