// A tiny HTTP/1.1 server on 127.0.0.1 for the HTTP client's and the gtk backend's tests: the
// system picks the port, every connection gets one response and is closed. The accept loop runs
// on a detached thread for the life of the test process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace korvane_test
