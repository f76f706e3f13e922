// The splash page as a user sees it: loaded in WebKit from the compiled-in asset table, its
// status line driven only through window.__korvaneStatus, the way the shell drives it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "config/asset_table.h"
#include "update/splash_status.h"
#include "../common/xvfb.h"

namespace {

using nlohmann::json;

// One web view for the whole run (WebKit's processes start once); each test reloads the page.
class SplashPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  static void TearDownTestSuite() { gtk_widget_destroy(window_); }

  void SetUp() override {
    const auto page = korvane_config::embedded_assets().get("/index.html");
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(load(std::string(page->begin(), page->end()))) << "the page did not finish loading";
  }

  // Loads `html` in the view as the shell's asset page would be; false when it did not finish.
  static bool load(const std::string& html) {
    g_autoptr(GBytes) bytes = g_bytes_new(html.data(), html.size());
    bool finished = false;
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                       }),
                                       &finished);
    webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", "korvane-test://app/index.html");
    const bool loaded = spin_until(finished);
    g_signal_handler_disconnect(view_, id);
    return loaded;
  }

  // Runs the main loop until `flag` is set or the window net passes.
  static bool spin_until(const bool& flag) {
    const gint64 limit = g_get_monotonic_time() +
                         std::chrono::duration_cast<std::chrono::microseconds>(korvane_test::kWindowLimit).count();
    while (!flag && g_get_monotonic_time() < limit) g_main_context_iteration(nullptr, TRUE);
    return flag;
  }

  // Evaluates `script` in the page and returns its value as JSON (null for undefined).
  static json eval(const std::string& script) {
    struct Call {
      bool done = false;
      std::string value;
      std::string error;
    } call;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            c->error = error ? error->message : "no value";
          } else if (jsc_value_is_undefined(value)) {
            c->value = "null";
          } else {
            g_autofree char* text = jsc_value_to_json(value, 0);
            c->value = text ? text : "null";
          }
          c->done = true;
        },
        &call);
    if (!spin_until(call.done)) ADD_FAILURE() << "script did not finish: " << script;
    if (!call.error.empty()) ADD_FAILURE() << "script failed: " << call.error << "\n" << script;
    return call.value.empty() ? json() : json::parse(call.value);
  }

  // The status line as the user sees it. The dots live in the ::after box, read from the
  // running animation; `at_ms` pins the animation's clock, so no test waits in real time.
  static json status(int at_ms = -1) {
    return eval(R"JS((() => {
      const p = document.getElementById('status');
      const after = getComputedStyle(p, '::after');
      const anims = document.getAnimations().filter(a => a.effect && a.effect.pseudoElement === '::after');
      if ()JS" + std::to_string(at_ms) + R"JS( >= 0) anims.forEach(a => { a.pause(); a.currentTime = )JS" +
                std::to_string(at_ms) + R"JS(; });
      const content = getComputedStyle(p, '::after').content;
      return { text: p.textContent, done: p.classList.contains('done'), html: p.innerHTML,
               children: p.children.length, animation: after.animationName,
               playing: anims.map(a => a.playState), content };
    })())JS");
  }

  static inline GtkWidget* window_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
};

TEST_F(SplashPage, StartsWithBaslatiliyorAndRunningDots) {
  const json s = status();
  EXPECT_EQ(s["text"], "Başlatılıyor");
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["animation"], "dots");
  EXPECT_EQ(s["playing"], json::array({"running"}));
  EXPECT_EQ(eval("document.title"), "Korvane");
  EXPECT_EQ(eval("document.documentElement.lang"), "tr");
  EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Korvane");
  EXPECT_EQ(eval("document.querySelector('.logo').getAttribute('aria-hidden')"), "true");
}

// `content` animates discretely: within each 0.375 s keyframe interval the value flips
// halfway, so every state lasts 0.375 s, the cycle shifted by 0.1875 s.
TEST_F(SplashPage, DotsGrowFromNoneToThreeOneStepEveryThreeHundredSeventyFiveMs) {
  constexpr struct {
    int at_ms;
    const char* dots;
  } kCases[] = {{0, ""},      {180, ""},      {195, "."},    {555, "."},  {570, ".."},
                {930, ".."},  {945, "..."},  {1305, "..."}, {1320, ""}, {1499, ""}};
  for (const auto& c : kCases) {
    const json s = status(c.at_ms);
    // An empty content string may be reported as "" (quoted) or as none.
    const std::string content = s["content"];
    const std::string expected = std::string("\"") + c.dots + "\"";
    EXPECT_TRUE(content == expected || (*c.dots == 0 && content == "none")) << c.at_ms << " ms: " << content;
  }
}

TEST_F(SplashPage, DoneTogglesTheDotsAndTheTextChanges) {
  eval("window.__korvaneStatus('Güncel', true)");
  json s = status();
  EXPECT_EQ(s["text"], "Güncel");
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["animation"], "none");
  EXPECT_EQ(s["playing"], json::array());
  EXPECT_EQ(s["content"], "none");

  eval("window.__korvaneStatus('Güncellemeler denetleniyor', false)");
  s = status();
  EXPECT_EQ(s["text"], "Güncellemeler denetleniyor");
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["animation"], "dots");
  EXPECT_EQ(s["playing"], json::array({"running"}));

  // The download progress passes the text alone: the dots come back.
  eval("window.__korvaneStatus('Güncel', true)");
  eval("window.__korvaneStatus('Güncelleme indiriliyor %5')");
  s = status();
  EXPECT_EQ(s["text"], "Güncelleme indiriliyor %5");
  EXPECT_EQ(s["done"], false);
}

TEST_F(SplashPage, MarkupInTheTextIsShownLiterally) {
  const std::string text = "<b>kalın</b> & <img src=x onerror=\"document.title='x'\"> 'tırnak'";
  eval("window.__korvaneStatus(" + json(text).dump() + ", false)");
  const json s = status();
  EXPECT_EQ(s["text"], text);
  EXPECT_EQ(s["children"], 0);
  EXPECT_EQ(s["html"], "&lt;b&gt;kalın&lt;/b&gt; &amp; &lt;img src=x onerror=\"document.title='x'\"&gt; 'tırnak'");
  EXPECT_EQ(eval("document.title"), "Korvane");
}

TEST_F(SplashPage, DoneFlagFollowsJavaScriptTruthiness) {
  constexpr struct {
    const char* done;  // as a JavaScript argument list tail
    bool shown_done;
  } kCases[] = {{", true", true},  {", 1", true},      {", 'evet'", true}, {", '0'", true},
                {", {}", true},    {", false", false}, {", 0", false},     {", ''", false},
                {", null", false}, {", undefined", false}, {"", false},    {", NaN", false}};
  for (const auto& c : kCases) {
    // Start from the opposite state, so that the call has to change it.
    eval(std::string("window.__korvaneStatus('önce', ") + (c.shown_done ? "false" : "true") + ")");
    eval(std::string("window.__korvaneStatus('durum'") + c.done + ")");
    const json s = status();
    EXPECT_EQ(s["done"], c.shown_done) << "done" << c.done;
    EXPECT_EQ(s["text"], "durum") << "done" << c.done;
  }
}

TEST_F(SplashPage, FetchesNothingAndHasOneScript) {
  EXPECT_EQ(eval("performance.getEntriesByType('resource').length"), 0);
  EXPECT_EQ(eval("document.scripts.length"), 1);
  EXPECT_EQ(eval("document.querySelectorAll('link, img, iframe, object, embed').length"), 0);
  EXPECT_EQ(eval("typeof window.__korvaneStatus"), "function");
}

// The scripts are the shell's own (splash_status_script), evaluated as the shell evaluates them.
TEST_F(SplashPage, TheShellsStatusScriptShowsItsTextUnchanged) {
  const std::string texts[] = {"Güncellemeler denetleniyor", "a \"tırnak\" \\ ters\nikinci satır", "</script><b>x</b>"};
  for (const std::string& text : texts) {
    for (bool done : {true, false}) {
      eval(korvane_lib::update::splash_status_script(text, done));
      const json s = status();
      EXPECT_EQ(s["text"], text);
      EXPECT_EQ(s["done"], done) << text;
      EXPECT_EQ(s["children"], 0) << text;
    }
  }
}

// Before the page's own script has run, and on the server's page after the navigation, there is
// no window.__korvaneStatus: the shell's script must neither fail nor change the page.
TEST_F(SplashPage, TheShellsStatusScriptIsHarmlessWhereThePageHasNoStatusFunction) {
  const auto page = korvane_config::embedded_assets().get("/index.html");
  ASSERT_TRUE(page.has_value());
  std::string before_script(page->begin(), page->end());
  before_script.erase(before_script.find("<script>"), before_script.find("</script>") + 9 - before_script.find("<script>"));
  const struct {
    const char* name;
    std::string html;
    const char* status;  // the status element's text, which must stay
  } kPages[] = {
      {"splash page before its script", before_script, "Başlatılıyor"},
      {"the server's page", "<!doctype html><title>Sunucu</title><p id=\"status\">sunucu sayfası</p>", "sunucu sayfası"},
  };
  for (const auto& p : kPages) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(load(p.html));
    ASSERT_EQ(eval("typeof window.__korvaneStatus"), "undefined");
    eval(korvane_lib::update::splash_status_script("Güncel", true));  // a thrown error fails eval()
    EXPECT_EQ(eval("document.getElementById('status').textContent"), p.status);
    EXPECT_EQ(eval("document.getElementById('status').className"), "");
  }
}

// The style sheet and the head as the engine resolved them, one row per declaration.
TEST_F(SplashPage, StylesAndHeadResolveAsDeclared) {
  const struct {
    const char* what;
    const char* script;
    json expected;
  } kRows[] = {
      {"character set", "document.characterSet", "UTF-8"},
      {"viewport", "document.querySelector('meta[name=viewport]').content", "width=device-width, initial-scale=1"},
      {"color scheme", "getComputedStyle(document.documentElement).colorScheme", "dark"},
      {"--bg", "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()", "#111827"},
      {"--text", "getComputedStyle(document.documentElement).getPropertyValue('--text').trim()",
       "rgba(255, 255, 255, 0.87)"},
      {"--text-dim", "getComputedStyle(document.documentElement).getPropertyValue('--text-dim').trim()",
       "rgba(255, 255, 255, 0.6)"},
      {"--accent", "getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()", "#d00000"},
      {"html background", "getComputedStyle(document.documentElement).backgroundColor", "rgb(17, 24, 39)"},
      {"html height", "getComputedStyle(document.documentElement).height === innerHeight + 'px'", true},
      {"body margin", "getComputedStyle(document.body).margin", "0px"},
      {"body colour", "getComputedStyle(document.body).color", "rgba(255, 255, 255, 0.87)"},
      {"body font", "getComputedStyle(document.body).fontFamily",
       "\"Inter var\", Inter, system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif"},
      {"body selection", "getComputedStyle(document.body).webkitUserSelect", "none"},
      {"body cursor", "getComputedStyle(document.body).cursor", "default"},
      {"main layout", "(s => [s.display, s.flexDirection, s.alignItems, s.justifyContent, s.rowGap, s.columnGap])"
                      "(getComputedStyle(document.querySelector('main')))",
       json::array({"flex", "column", "center", "center", "12px", "12px"})},
      {"logo size", "(s => [s.width, s.height])(getComputedStyle(document.querySelector('.logo')))",
       json::array({"72px", "72px"})},
      {"mark", "(s => [s.display, s.width, s.height])(getComputedStyle(document.querySelector('.logo svg')))",
       json::array({"block", "72px", "72px"})},
      {"mark drawing", "(p => [p.getAttribute('fill'), p.getAttribute('stroke'), p.getAttribute('stroke-linejoin')])"
                       "(document.querySelector('.logo path'))",
       json::array({"currentColor", "currentColor", "round"})},
      {"heading", "(s => [s.margin, s.fontSize, s.fontWeight, s.letterSpacing])(getComputedStyle(document.querySelector('h1')))",
       json::array({"0px", "28px", "600", "0.56px"})},
      {"status line", "(s => [s.margin, s.fontSize])(getComputedStyle(document.getElementById('status')))",
       json::array({"0px", "14px"})},
      // 1.2em of 14px; the engine lays out in 1/64 px.
      {"dots box",
       "(s => [s.display, Math.round(parseFloat(s.width) * 10) / 10, s.textAlign])"
       "(getComputedStyle(document.getElementById('status'), '::after'))",
       json::array({"inline-block", 16.8, "left"})},
      {"dots animation",
       "(s => [s.animationName, s.animationDuration, s.animationTimingFunction, s.animationIterationCount])"
       "(getComputedStyle(document.getElementById('status'), '::after'))",
       json::array({"dots", "1.5s", "steps(4)", "infinite"})},
      {"order of the body", "[...document.body.children].map(e => e.tagName)", json::array({"MAIN", "SCRIPT"})},
      {"order of main", "[...document.querySelector('main').children].map(e => e.tagName + '.' + e.className + '#' + e.id)",
       json::array({"DIV.logo#", "H1.#", "P.#status"})},
  };
  for (const auto& r : kRows) EXPECT_EQ(eval(r.script), r.expected) << r.what;
}

TEST_F(SplashPage, DarkGroundWithTheRedMark) {
  EXPECT_EQ(eval("getComputedStyle(document.body).backgroundColor"), "rgb(17, 24, 39)");
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.logo')).color"), "rgb(208, 0, 0)");
  EXPECT_EQ(eval("document.querySelector('.logo').getBoundingClientRect().width"), 72);
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('status')).color"), "rgba(255, 255, 255, 0.6)");
  // The mark is drawn in the current colour, so it follows the logo's red.
  EXPECT_EQ(eval("document.querySelector('.logo path').getAttribute('fill')"), "currentColor");
  // Centred: the logo's middle is the window's middle on the horizontal axis.
  EXPECT_EQ(eval("(() => { const r = document.querySelector('.logo').getBoundingClientRect();"
                 " return Math.round(r.left + r.width / 2) === Math.round(innerWidth / 2); })()"),
            true);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::optional<korvane_test::Xvfb> x;
  try {
    x.emplace(1280, 800);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "splash test: %s\n", e.what());
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "splash test: cannot open display %s\n", std::getenv("DISPLAY"));
    return 1;
  }
  return RUN_ALL_TESTS();
}
