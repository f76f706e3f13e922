// A tiny HTTP/1.1 server on 127.0.0.1 for the HTTP client's and the gtk backend's tests: the
// system picks the port, every connection gets one response and is closed. The accept loop runs
// on a detached thread for the life of the test process. Beside it, a server that answers with a
// head and then holds the connection: an answer that announces and never sends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

// Calls `respond` with the request line, the headers and the body (read when Content-Length
// announces one) of each request and writes back what it returns (a whole HTTP response).
// Returns the port, or -1 when the socket cannot listen.
inline int serve_loopback_http(std::function<std::string(const std::string& request)> respond) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([listener, respond = std::move(respond)] {
    for (;;) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The body too, when the request announces its length.
      const std::size_t head_end = request.find("\r\n\r\n");
      const std::size_t length_at = request.find("\r\nContent-Length: ");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
        const std::size_t wanted = head_end + 4 + std::stoul(request.substr(length_at + 18));
        while (request.size() < wanted) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
      }
      const std::string response = respond(request);
      (void)!::write(conn, response.data(), response.size());
      ::close(conn);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// Answers every request on 127.0.0.1 with `head` (a status line and headers, with or without
// the blank line that ends them) and then sends nothing more, holding each connection open until
// the server is destroyed. Threads: one accept thread, joined by the destructor.
class HoldingHttpServer {
 public:
  explicit HoldingHttpServer(std::string head) : head_(std::move(head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) port_ = -1;
    if (port_ > 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingHttpServer() {
    if (acceptor_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      acceptor_.join();
    }
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  HoldingHttpServer(const HoldingHttpServer&) = delete;
  HoldingHttpServer& operator=(const HoldingHttpServer&) = delete;

  // The port, or -1 when the socket could not listen.
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // How many requests were answered so far.
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(conn, head_.data(), head_.size());
      std::lock_guard lock(mutex_);
      held_.push_back(conn);
    }
  }

  std::string head_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> held_;  // guarded by mutex_
};

}  // namespace korvane_test
