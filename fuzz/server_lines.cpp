// The server's standard output as the shell reads it: the line splitter with its cap, then each
// line as the output loop handles it (lossy UTF-8, line end trimmed, classified, a ready line's
// URL and token read, relayed text masked and marked when cut).
//
// Input: byte 0 picks the line cap (1..64, so that cutting is exercised at fuzzing sizes; the
// splitter takes the cap as a parameter and the product passes MAX_LINE_BYTES), byte 1 the size
// of the pieces the stream arrives in, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ready_line.h"
#include "base/url_secrets.h"
#include "check.h"
#include "lib/sidecar.h"
#include "platform/child_process.h"

namespace {

bool has_control_or_blank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

void check_text(std::string_view bytes) {
  const std::string text = platform::decode_lossy(bytes);
  FUZZ_CHECK(korvane_fuzz::valid_utf8(text), text);
  FUZZ_CHECK(text.size() <= 3 * bytes.size(), text);
  FUZZ_CHECK(platform::decode_lossy(text) == text, text);
}

void check_ready(const std::string& announced) {
  korvane_lib::ReadyAnnouncement a = korvane_lib::read_announcement(announced);
  FUZZ_CHECK(a.announced == announced, announced);
  const std::string log = korvane_lib::ready_log_line(a);
  FUZZ_CHECK(korvane_fuzz::valid_utf8(log), log);
  if (!a.is_url) {
    FUZZ_CHECK(!a.token.has_value(), announced);
    FUZZ_CHECK(a.base_url == announced, announced);
    return;
  }
  // A recognised URL is what the window is sent to and what requests are built on.
  FUZZ_CHECK(!a.base_url.empty(), announced);
  FUZZ_CHECK(!has_control_or_blank(a.base_url), a.base_url);
  FUZZ_CHECK(a.base_url.find_first_of("?#") == std::string::npos, a.base_url);
  FUZZ_CHECK(a.base_url.find("://") != std::string::npos || a.base_url.find(':') != std::string::npos, a.base_url);
  if (a.token) FUZZ_CHECK(korvane_fuzz::valid_utf8(*a.token), *a.token);
  // The base is itself a URL, and reading it again changes nothing.
  platform::Result<std::string> again = korvane_lib::parse_absolute_url(a.base_url);
  FUZZ_CHECK(again.ok(), a.base_url);
  FUZZ_CHECK(again.value() == a.base_url, a.base_url + " -> " + again.value());
  // What the window is sent to: the whole URL, query and fragment included.
  platform::Result<std::string> navigated = korvane_lib::parse_absolute_url(announced);
  FUZZ_CHECK(navigated.ok(), announced);
  FUZZ_CHECK(!has_control_or_blank(navigated.value()), navigated.value());
  platform::Result<korvane_lib::UrlOrigin> origin = korvane_lib::parse_url_origin(announced);
  FUZZ_CHECK(origin.ok(), announced);
  FUZZ_CHECK(!origin.value().scheme.empty() && !has_control_or_blank(origin.value().scheme), origin.value().scheme);
  if (origin.value().host) FUZZ_CHECK(!has_control_or_blank(*origin.value().host), *origin.value().host);
}

// One line as run_sidecar_events handles a standard-output line.
void check_line(const platform::LineSplitter::Line& line) {
  check_text(line.text);
  const std::string text = korvane_lib::trim_line_end(platform::decode_lossy(line.text));
  if (line.dropped > 0) {
    const std::string mark = korvane_lib::line_cut_mark(line.dropped);
    FUZZ_CHECK(mark == " [… " + std::to_string(line.dropped) + " bayt kesildi]", mark);
    const std::string relayed = korvane_lib::mask_secrets(text) + mark;
    FUZZ_CHECK(korvane_fuzz::valid_utf8(relayed), relayed);
    return;
  }
  korvane_lib::OutputLine out = korvane_lib::classify_output_line(text);
  FUZZ_CHECK(korvane_fuzz::valid_utf8(out.text), out.text);
  switch (out.kind) {
    case korvane_lib::OutputLine::Kind::Ready: check_ready(out.text); break;
    case korvane_lib::OutputLine::Kind::Pick: break;
    case korvane_lib::OutputLine::Kind::Relay: {
      FUZZ_CHECK(out.text == text, text);
      const std::string relayed = korvane_lib::mask_secrets(out.text);
      FUZZ_CHECK(korvane_fuzz::valid_utf8(relayed), relayed);
      break;
    }
    case korvane_lib::OutputLine::Kind::Empty: FUZZ_CHECK(text.empty(), text); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = 1 + data[0] % 64;
  const std::size_t piece = 1 + data[1] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  platform::LineSplitter splitter(cap);
  std::vector<platform::LineSplitter::Line> lines;
  for (std::size_t at = 0; at < stream.size(); at += piece) splitter.feed(stream.substr(at, piece), lines);
  const std::size_t completed = lines.size();
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  FUZZ_CHECK(!splitter.finish().has_value(), stream);

  // Each line is the first `cap` bytes of one line of the stream, its line feed kept, and
  // `dropped` counts exactly the rest: nothing is lost unaccounted, nothing exceeds the cap.
  std::string_view rest = stream;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const platform::LineSplitter::Line& line = lines[i];
    const std::size_t nl = rest.find('\n');
    const bool complete = i < completed;
    FUZZ_CHECK(complete == (nl != std::string_view::npos), line.text);
    const std::string_view original = rest.substr(0, nl);
    std::string_view kept(line.text);
    if (complete) {
      FUZZ_CHECK(!kept.empty() && kept.back() == '\n', line.text);
      kept.remove_suffix(1);
    }
    FUZZ_CHECK(kept.size() <= cap, line.text);
    FUZZ_CHECK(kept.find('\n') == std::string_view::npos, line.text);
    FUZZ_CHECK(kept == original.substr(0, cap), line.text);
    FUZZ_CHECK(line.dropped == original.size() - kept.size(), line.text);
    rest = complete ? rest.substr(nl + 1) : std::string_view();
    check_line(line);
  }
  FUZZ_CHECK(rest.empty(), rest);

  // The first line uncut as a ready line's announcement, whatever the cap picked above.
  const std::string first = korvane_lib::trim_line_end(platform::decode_lossy(stream.substr(0, stream.find('\n'))));
  check_ready(std::string(korvane_lib::trim_white_space(first)));
  return 0;
}
