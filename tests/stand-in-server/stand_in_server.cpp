// The stand-in korvane-server: a test fixture that plays the local server from a scenario.
//
// Scenario: the environment variable KORVANE_STANDIN_SCENARIO, or the file named by
// KORVANE_STANDIN_SCENARIO_FILE. Steps are separated by ';' or line feeds and run in order; each is
// a keyword, optionally followed by one blank and its argument (taken verbatim, trailing blanks
// included). Texts understand the escapes \r \n \t \\ \xHH (\x3b for a ';') and the placeholders
// {url} ("http://127.0.0.1:<port>/", after `serve`) and {port}.
//
//   serve                  listen on 127.0.0.1, port chosen by the system, answer HTTP (below)
//   ready                  stdout "KORVANE_READY {url}"
//   ready-token TOKEN      stdout "KORVANE_READY {url}?korvane_token=TOKEN"
//   pick ID                stdout "KORVANE_PICK_FILE ID"
//   out TEXT / err TEXT    TEXT and a line feed on stdout / stderr
//   raw TEXT / rawerr TEXT TEXT without a line feed on stdout / stderr
//   errs N                 N stderr lines "hata satırı 1" .. "hata satırı N"
//   big N                  N bytes 'x' on stdout, no line feed
//   lines N LEN            N lines on stdout, each LEN-1 bytes 'x' and a line feed (a flood)
//   errbig N               N bytes 'x' on stderr, no line feed
//   wait-log TEXT          block until the shell's log ($KORVANE_DATA_DIR/logs/shell.log, or the
//                          shell.1.log it was rotated to) holds TEXT: orders this server's output
//                          after the shell has handled what came before (the shell handles its
//                          output in order, one event at a time)
//   sleep MS               wait MS milliseconds (real time)
//   close-output           close stdout and stderr, keep running
//   grandchild             fork a process that stays in this group and keeps the pipes open
//   grandchild-nopipes     the same with its standard streams on /dev/null
//   exit CODE              exit with CODE
//   signal N               kill this process with signal N
//   status PATH CODE       answer PATH with status CODE
//   body PATH JSON         answer PATH with the body JSON
//   delay PATH MS          wait MS before answering PATH
//   wait                   block until killed
//   wait-stdin             read stdin until end of file, then exit 0
// After the last step the program blocks as with `wait`. Without a scenario it runs
// "serve;ready-token <random>;wait-stdin": it serves a page and exits once the shell is gone.
//
// Record: when KORVANE_STANDIN_RECORD names a file, one JSON object per line is appended to it:
// {"event":"start", pid, pgid, ppid, argv, env (the KORVANE_* variables), stdin (the kind of
// descriptor 0), sigpipe_default, blocked_signals, open_fds}, {"event":"listening", port},
// {"event":"grandchild", pid} and {"event":"request", method, path, headers (names in lower
// case), body} for every HTTP request. The start is also appended to the headless shell's journal
// (KORVANE_HEADLESS_JOURNAL, when that file exists) as {"op":"server-start", pid}.
//
// HTTP routes: GET / (an HTML page titled "Korvane stand-in", with a button that asks for a pick
// and a link to /downloads), GET /api/settings ({"network.verify_tls":true}),
// GET /api/internal/proxy-url ({}), POST /api/internal/picked-file ({}); for trying picks and
// downloads: POST /api/stand-in/pick (prints "KORVANE_PICK_FILE <body>"), GET /downloads (links
// to the files below; its listeners of korvane:file-saved and korvane:file-save-failed post
// {"event":…,"path":…} to /api/stand-in/event, which answers {}), GET /files/report.json and
// GET /files/export (attachments, the second without a file name); anything else 404.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Route {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  int delay_ms = 0;
  std::string extra_headers;  // whole header lines, each ending in CRLF
};

// Guarded by routes_mutex: routes (the HTTP threads read, the scenario thread changes them).
std::mutex routes_mutex;
std::map<std::string, Route> routes;

int record_fd = -1;

// The page with download links; each outcome the shell reports to it is posted back, so that the
// record shows what the page's listeners received.
constexpr const char* kDownloadsPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Korvane stand-in downloads</title></head><body><h1>Downloads</h1>
<p><a id="report" href="/files/report.json">report.json</a></p>
<p><a id="export" href="/files/export">export (no file name)</a></p>
<ul id="events"></ul>
<script>
for (const name of ['korvane:file-saved', 'korvane:file-save-failed']) {
  window.addEventListener(name, (e) => {
    const item = document.createElement('li');
    item.textContent = name + ' ' + e.detail.path;
    document.getElementById('events').appendChild(item);
    fetch('/api/stand-in/event', {method: 'POST', body: JSON.stringify({event: name, path: e.detail.path})});
  });
}
// "#auto": the first link is followed as soon as the page is there, for tests without a mouse.
if (location.hash === '#auto') document.getElementById('report').click();
</script></body></html>
)";
int port = 0;

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One write per record line, with O_APPEND, so lines from several processes never interleave.
void record(const nlohmann::json& entry) {
  if (record_fd < 0) return;
  write_all(record_fd, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string url() { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string expand(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') out += '\r';
    else if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  out = replace_all(out, "{url}", url());
  return replace_all(out, "{port}", std::to_string(port));
}

std::string stdin_kind() {
  struct stat st{};
  if (::fstat(0, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode)) return "char";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void record_start(int argc, char** argv) {
  std::vector<int> fds = open_fds();  // before the record file adds one
  if (const char* path = std::getenv("KORVANE_STANDIN_RECORD"))
    record_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("KORVANE_", 0) != 0 || entry.rfind("KORVANE_STANDIN_", 0) == 0) continue;
    size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  struct sigaction old{};
  ::sigaction(SIGPIPE, nullptr, &old);
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  for (int s = 1; s < NSIG; ++s) blocked += sigismember(&mask, s) == 1;
  record({{"event", "start"},
          {"pid", ::getpid()},
          {"pgid", ::getpgrp()},
          {"ppid", ::getppid()},
          {"argv", std::vector<std::string>(argv, argv + argc)},
          {"env", env},
          {"stdin", stdin_kind()},
          {"sigpipe_default", old.sa_handler == SIG_DFL},
          {"blocked_signals", blocked},
          {"open_fds", fds}});
  // Under the headless shell, its journal (which both processes append to, each record in one
  // write) gets {"op":"server-start", pid} too, so a test sees where the start falls among the
  // shell's own steps.
  if (const char* journal = std::getenv("KORVANE_HEADLESS_JOURNAL"); journal != nullptr && *journal != '\0') {
    const int fd = ::open(journal, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      const std::string line = nlohmann::json{{"op", "server-start"}, {"pid", ::getpid()}}.dump() + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
}

void serve_connection(int fd) {
  std::string data;
  char buf[8192];
  size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  std::istringstream head(data.substr(0, header_end));
  std::string method, path, line;
  head >> method >> path;
  std::getline(head, line);
  nlohmann::json headers = nlohmann::json::object();
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    headers[name] = value;
    if (name == "content-length") length = std::stoul(value);
  }
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  record({{"event", "request"}, {"method", method}, {"path", path}, {"headers", headers}, {"body", body}});

  std::string route_name = path.substr(0, path.find('?'));
  Route route{404, "text/plain", "not found\n"};
  {
    std::lock_guard lock(routes_mutex);
    if (auto it = routes.find(route_name); it != routes.end()) route = it->second;
  }
  if (method == "POST" && route_name == "/api/stand-in/pick") write_all(1, "KORVANE_PICK_FILE " + body + "\n");
  if (route.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
  write_all(fd, "HTTP/1.1 " + std::to_string(route.status) + " Stand-in\r\nContent-Type: " +
                    route.content_type + "\r\nContent-Length: " + std::to_string(route.body.size()) +
                    "\r\n" + route.extra_headers + "Connection: close\r\n\r\n" + route.body);
  ::close(fd);
}

void serve() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("stand-in: listen");
    std::exit(70);
  }
  port = ntohs(addr.sin_port);
  record({{"event", "listening"}, {"port", port}});
  std::thread([listener] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve_connection, fd).detach();
    }
  }).detach();
}

[[noreturn]] void block_forever() {
  for (;;) ::pause();
}

void fork_grandchild(bool keep_pipes) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!keep_pipes) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    block_forever();
  }
  record({{"event", "grandchild"}, {"pid", pid}});
}

std::vector<std::string> split_steps(const std::string& text) {
  std::vector<std::string> steps;
  std::string step;
  for (char c : text) {
    if (c == ';' || c == '\n') {
      steps.push_back(step);
      step.clear();
    } else step += c;
  }
  steps.push_back(step);
  return steps;
}

std::string random_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 16; ++i) token += "0123456789abcdef"[rd() % 16];
  return token;
}

// Writes `total` bytes of `pattern` repeated (the last copy cut short), without holding them all.
void write_repeated(int fd, const std::string& pattern, unsigned long long total) {
  while (total > 0) {
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(total, pattern.size()));
    if (n == pattern.size()) write_all(fd, pattern);
    else write_all(fd, pattern.substr(0, n));
    total -= n;
  }
}

// Polls the shell's log until it holds `text`. The scenario cannot go on without it, so a log
// that never shows it ends the server (exit 99) after a limit no healthy run comes near: 20 s,
// times KORVANE_STANDIN_TIME_SCALE (a whole number; the harness passes the tests' own scale).
void wait_for_log(const std::string& text) {
  const char* data = std::getenv("KORVANE_DATA_DIR");
  const std::string logs = std::string(data != nullptr ? data : "") + "/logs/";
  const char* scale = std::getenv("KORVANE_STANDIN_TIME_SCALE");
  const int factor = scale != nullptr ? std::max(std::atoi(scale), 1) : 1;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20) * factor;
  auto holds = [&](const char* name) {
    std::ifstream in(logs + name, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
  };
  for (;;) {
    // shell.log first: a line the shell rotates away meanwhile is then found in shell.1.log.
    if (holds("shell.log") || holds("shell.1.log")) return;
    if (std::chrono::steady_clock::now() >= limit) std::_Exit(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void run_step(const std::string& raw) {
  std::string step = raw;
  step.erase(0, step.find_first_not_of(" \t\r"));
  if (step.empty()) return;
  size_t blank = step.find(' ');
  std::string keyword = step.substr(0, blank);
  std::string arg = blank == std::string::npos ? "" : step.substr(blank + 1);
  auto two = [&arg]() {
    size_t b = arg.find(' ');
    return std::pair{arg.substr(0, b), b == std::string::npos ? std::string() : arg.substr(b + 1)};
  };

  if (keyword == "serve") serve();
  else if (keyword == "pick") write_all(1, "KORVANE_PICK_FILE " + expand(arg) + "\n");
  else if (keyword == "ready") write_all(1, "KORVANE_READY " + url() + "\n");
  else if (keyword == "ready-token") write_all(1, "KORVANE_READY " + url() + "?korvane_token=" + expand(arg) + "\n");
  else if (keyword == "out") write_all(1, expand(arg) + "\n");
  else if (keyword == "err") write_all(2, expand(arg) + "\n");
  else if (keyword == "raw") write_all(1, expand(arg));
  else if (keyword == "rawerr") write_all(2, expand(arg));
  else if (keyword == "errs") {
    for (int i = 1; i <= std::stoi(arg); ++i) write_all(2, "hata satırı " + std::to_string(i) + "\n");
  } else if (keyword == "big" || keyword == "errbig") {
    write_repeated(keyword == "big" ? 1 : 2, std::string(64 * 1024, 'x'), std::stoull(arg));
  } else if (keyword == "lines") {
    auto [count, length] = two();
    const size_t len = std::max<size_t>(std::stoul(length), 1);
    std::string line(len - 1, 'x');
    line += '\n';
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    write_repeated(1, block, std::stoull(count) * len);
  }
  else if (keyword == "wait-log") wait_for_log(expand(arg));
  else if (keyword == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
  else if (keyword == "close-output") {
    ::close(1);
    ::close(2);
  } else if (keyword == "grandchild") fork_grandchild(true);
  else if (keyword == "grandchild-nopipes") fork_grandchild(false);
  else if (keyword == "exit") std::_Exit(std::stoi(arg));
  else if (keyword == "signal") {
    ::kill(::getpid(), std::stoi(arg));
    block_forever();
  } else if (keyword == "status" || keyword == "body" || keyword == "delay") {
    auto [path, value] = two();
    std::lock_guard lock(routes_mutex);
    Route& route = routes[path];
    if (keyword == "status") route.status = std::stoi(value);
    else if (keyword == "body") route.body = expand(value);
    else route.delay_ms = std::stoi(value);
  } else if (keyword == "wait") block_forever();
  else if (keyword == "wait-stdin") {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) std::_Exit(0);
    }
  } else {
    write_all(2, "stand-in: unknown step: " + keyword + "\n");
    std::_Exit(64);
  }
}

}  // namespace

int main(int argc, char** argv) {
  record_start(argc, argv);
  routes["/"] = Route{200, "text/html; charset=utf-8",
                      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvane stand-in</title>"
                      "</head><body><h1>Korvane stand-in server</h1><p>The shell reached the local "
                      "server.</p><p><button onclick=\"fetch('/api/stand-in/pick',{method:'POST',body:'1'})\">"
                      "Pick a file</button> <a href=\"/downloads\">Downloads</a></p></body></html>\n"};
  routes["/downloads"] = Route{200, "text/html; charset=utf-8", kDownloadsPage};
  routes["/files/report.json"] = Route{200, "application/json", "{\"report\":[1,2,3]}\n", 0,
                                       "Content-Disposition: attachment; filename=\"report.json\"\r\n"};
  routes["/files/export"] = Route{200, "application/octet-stream", "exported bytes\n", 0,
                                  "Content-Disposition: attachment\r\n"};
  routes["/api/stand-in/pick"] = Route{200, "application/json", "{}"};
  routes["/api/stand-in/event"] = Route{200, "application/json", "{}"};
  routes["/api/settings"] = Route{200, "application/json", "{\"network.verify_tls\":true}"};
  routes["/api/internal/proxy-url"] = Route{200, "application/json", "{}"};
  routes["/api/internal/picked-file"] = Route{200, "application/json", "{}"};

  std::string scenario;
  if (const char* file = std::getenv("KORVANE_STANDIN_SCENARIO_FILE")) {
    std::ifstream in(file);
    scenario.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (const char* text = std::getenv("KORVANE_STANDIN_SCENARIO")) {
    scenario = text;
  } else {
    scenario = "serve;ready-token " + random_token() + ";wait-stdin";
  }
  for (const std::string& step : split_steps(scenario)) run_step(step);
  block_forever();
}
