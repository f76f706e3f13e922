// The real parts of the update tests: a loopback HTTPS server (`openssl s_server -HTTP`, with a
// certificate made at test time) that serves whole prepared HTTP answers from a folder, and a
// small loopback HTTP CONNECT proxy that records every tunnel it opens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace korvane_e2e {

// A certificate for 127.0.0.1 and its key, self-signed, made with openssl in `dir`.
inline void make_certificate(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout '" +
                          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                          "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

// Serves files of its folder over HTTPS on 127.0.0.1; each file holds the whole answer (status
// line, headers, body), so a test decides status, Content-Length and body byte for byte.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& dir) : dir_(dir) {
    make_certificate(dir_ / "tls");
    fs::create_directories(root());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(root().c_str()) != 0) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::close(out[0]);
      const std::string cert = (dir_ / "tls" / "cert.pem").string(), key = (dir_ / "tls" / "key.pem").string();
      ::execlp("openssl", "openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
               key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string seen;
    char buf[256];
    while (seen.find('\n', seen.find("ACCEPT")) == std::string::npos || seen.find("ACCEPT") == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("openssl s_server did not start: " + seen);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);  // s_server writes little more; a closed pipe only loses that
    const std::size_t at = seen.find("ACCEPT");
    const std::size_t colon = seen.rfind(':', seen.find('\n', at));
    port_ = std::stoi(seen.substr(colon + 1));
  }
  ~UpdateServer() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  fs::path root() const { return dir_ / "www"; }
  fs::path ca_file() const { return dir_ / "tls" / "cert.pem"; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Answers GET `path` with `status` and `body`; `length` overrides the Content-Length header
  // (negative: none at all, the end of the body is the end of the connection).
  void put(const std::string& path, const std::string& body, const std::string& type = "application/json",
           int status = 200, long long length = -2) {
    fs::create_directories((root() / path.substr(1)).parent_path());
    std::ofstream out(root() / path.substr(1), std::ios::binary | std::ios::trunc);
    out << "HTTP/1.0 " << status << (status == 200 ? " OK" : " Error") << "\r\nContent-Type: " << type << "\r\n";
    if (length == -2) length = static_cast<long long>(body.size());
    if (length >= 0) out << "Content-Length: " << length << "\r\n";
    out << "\r\n" << body;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels to wherever it is asked and records each
// request line. Threads: one accept thread, one relay thread per tunnel.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy socket failed");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { tunnel(client); });
    }
  }
  void tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    const std::size_t colon = line.rfind(':', line.rfind(' '));
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
    if (line.rfind("CONNECT 127.0.0.1:", 0) != 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const char refused[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(client, refused, sizeof refused - 1);
      ::close(upstream);
      ::close(client);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok, sizeof ok - 1);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_ && ::poll(fds, 2, 200) >= 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(upstream);
    ::close(client);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> relays_;
};

}  // namespace korvane_e2e
