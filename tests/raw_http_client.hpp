/*
 * Drives a server over blocking IPv4 sockets. The round-trip helpers connect, send the bytes, read
 * until the server closes and then close their own end; parse_reply() splits the raw text
 * afterwards. The end of a reply is recognised only by the close, not by Content-Length, so a
 * connection that the server keeps open ends in "<timeout>".
 */
#pragma once
// A raw HTTP client on loopback sockets for tests of the remote-control server: requests are sent
// byte for byte as given, replies read until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hang_timeout.hpp"

namespace dlpc900::testing {

using namespace std::chrono_literals;

// `from` sets the client address the server sees; on Linux any 127.x.x.x address works, so one
// machine can pose as several clients. The caller owns the returned descriptor and must close it.
inline int connect_to(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays 0, so the kernel picks a free source port at bind.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw std::runtime_error("bind failed");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

inline bool refuses_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // errno is read straight after connect, before close can overwrite it. Other failures, such as
  // an unreachable network, do not count as refusal.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    // send may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes; "<timeout>" when it neither answers nor closes
// within `limit`.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = kHangTimeout) {
  std::string out;
  // One deadline covers the whole reply, so a server that trickles bytes cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Bytes already received are dropped on a timeout. A poll error also gives this result.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means an orderly close and a negative value an error such as a reset; both return what has
    // arrived so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::string round_trip(int port, std::string_view request, const char* from = "127.0.0.1") {
  const int fd = connect_to(port, from);
  send_all(fd, request);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

// Sends the request, then closes the sending side (a half-close) and reads the answer.
inline std::string half_closed_round_trip(int port, std::string_view request) {
  // Shutting down only the write side lets the server see the end of input while its answer can
  // still come back.
  const int fd = connect_to(port);
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

struct Reply {
  // Stays 0 when no status could be parsed.
  int status = 0;
  std::string status_line;
  // Kept in arrival order with the spelling as sent; repeated names stay separate entries.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers, the result is an empty Reply; "<timeout>" ends
  // up here.
  if (end == std::string::npos) return r;
  std::string_view head = std::string_view(raw).substr(0, end);
  // Skips the four separator characters. The body is kept as received, so any chunked framing
  // remains in it.
  r.body = raw.substr(end + 4);
  std::size_t eol = head.find("\r\n");
  r.status_line = std::string(head.substr(0, eol));
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long.
  if (r.status_line.size() > 12) r.status = std::stoi(r.status_line.substr(9, 3));
  // The head excludes its final line break, so the last header finds no eol; substr then takes the
  // remainder and the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(": ");
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return r;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the kernel choose a port, and getsockname then reads the choice back
  // into address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // The socket is already closed here so that a server can bind the port; nothing reserves it in
  // the meantime.
  return ntohs(address.sin_port);
}

}  // namespace dlpc900::testing
