// The pure pieces of download handling: the offered name, the dialog's filter and the script
// that tells the page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "download/download.h"

namespace korvane_lib::download {
namespace {

TEST(DownloadFileName, TheLastComponentOrTheDefault) {
  const struct {
    const char* proposed;
    const char* name;
  } kCases[] = {{"/home/u/Downloads/report.tar.gz", "report.tar.gz"},
                {"/home/u/Downloads/", "korvane-export.json"},
                {"", "korvane-export.json"},
                {"/home/u/Downloads/.", "korvane-export.json"},
                {"/home/u/Downloads/..", "korvane-export.json"},
                {"/home/u/Downloads/a/..", "korvane-export.json"},
                {"/home/u/Downloads/../../etc/passwd", "passwd"},
                {"README", "README"},
                {"/x/.bashrc", ".bashrc"},
                {"/x/bad\xFFname", "bad\xEF\xBF\xBDname"}};
  // Only the last component is kept. An empty, "." or ".." component, including the unnormalized
  // "a/..", falls back to the default. "../../etc/passwd" reduces to "passwd". The invalid byte
  // 0xFF becomes the UTF-8 replacement character EF BF BD.
  for (const auto& c : kCases) EXPECT_EQ(download_file_name(c.proposed), c.name) << c.proposed;
}

TEST(ExtensionFilter, NamedInUpperCaseHoldingTheExtensionAsWritten) {
  const struct {
    const char* file_name;
    const char* name;  // null: no filter
    const char* extension;
  } kCases[] = {{"korvane-export.json", "JSON", "json"}, {"report.tar.gz", "GZ", "gz"},
                {"Photo.JpG", "JPG", "JpG"},             {"README", nullptr, nullptr},
                {".bashrc", nullptr, nullptr},            {"trailing.", nullptr, nullptr},
                {"dosya.çğü", "ÇĞÜ", "çğü"}};
  for (const auto& c : kCases) {
    auto filter = extension_filter(c.file_name);
    if (c.name == nullptr) {
      EXPECT_FALSE(filter.has_value()) << c.file_name;
      continue;
    }
    ASSERT_TRUE(filter.has_value()) << c.file_name;
    EXPECT_EQ(filter->name, c.name);
    EXPECT_EQ(filter->extensions, std::vector<std::string>{c.extension});
  }
}

TEST(DomEventScript, TheJsonWriterEscapesWhatThePathHolds) {
  // The path holds a quote, a backslash, a line feed, "</script>" and the bytes of U+2028.
  const std::string path = "/t/we\"ird\\ na\nme</script>\xE2\x80\xA8.json";
  const std::string script = dom_event_script(FILE_SAVED_EVENT, path);
  const std::string head = "window.dispatchEvent(new CustomEvent(\"korvane:file-saved\", { detail: ";
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  ASSERT_EQ(script.substr(script.size() - 4), " }))");
  // detail is the text between the fixed prefix and the 4-character suffix " }))".
  const std::string detail = script.substr(head.size(), script.size() - head.size() - 4);
  EXPECT_EQ(detail.find('\n'), std::string::npos) << "a line feed would end the string literal";
  // Parsing must give back the path unchanged, so every escape in the script decodes to the
  // original bytes.
  EXPECT_EQ(nlohmann::json::parse(detail), nlohmann::json({{"path", path}}));
}

}  // namespace
}  // namespace korvane_lib::download
