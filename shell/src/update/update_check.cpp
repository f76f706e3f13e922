/*
 * Runs one update check and installs an accepted release. check_for_update uses a short-lived
 * local client to read the local server's TLS setting and proxy, builds an updater from the
 * updater facility with them, and returns the release it finds; every failure is logged and
 * answered with nothing. install_update allows one install per process through a try-lock. It
 * reports download progress in the window title and on the splash page through two callbacks that
 * share atomic counters, then restarts through the facility; if the install fails, it resets the
 * title and queues an error dialog.
 */
#include "update/update_check.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/main_window.h"
#include "base/ready_line.h"
#include "base/sidecar_state.h"
#include "base/url_secrets.h"
#include "picker/session_token.h"
#include "platform/dialogs.h"
#include "update/splash_status.h"

namespace korvane_lib::update {
namespace {

// Returns the registered facility, or else a function-local static default; the static lives for
// the whole process, so the returned reference stays valid.
const platform::UpdaterFacility& updater_facility(const platform::App& app) {
  static const platform::UpdaterFacility fallback;  // stateless: the registered one behaves the same
  const platform::UpdaterFacility* facility = app.facility<platform::UpdaterFacility>();
  return facility != nullptr ? *facility : fallback;
}

void show_install_failure(const platform::App& app, const std::string& error) {
  const Sidecar* sidecar = app.state<Sidecar>();
  // A missing Sidecar state counts as not quitting and picks the "keeps running" closing line.
  const std::string closing = sidecar != nullptr && sidecar->quitting.load()
                                  ? "Yerel sunucu kapatıldı; lütfen Korvane'ı kapatıp yeniden açın."
                                  : "Uygulama çalışmaya devam ediyor.";
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageKind::Error;
  dialog.title = "Korvane güncellemesi";
  // The error text goes through mask_secrets together with the rest of the message before it is
  // shown.
  dialog.text = mask_secrets("Güncelleme kurulamadı: " + error + "\n\n" + closing);
  platform::Dialogs fallback;  // stateless: the registered facility behaves the same
  const platform::Dialogs* dialogs = app.facility<platform::Dialogs>();
  // The answer callback does nothing and the result is ignored, so a dialog that cannot be shown
  // is dropped without a log line.
  bool handed_over = (dialogs != nullptr ? dialogs : &fallback)
                         ->show_message(app, std::move(dialog), [](platform::MessageAnswer) {});
  (void)handed_over;
}

}  // namespace

platform::Result<nlohmann::json> get_local_json(const platform::HttpClient& client, const std::string& url,
                                                const std::optional<std::string>& token) {
  // The session token header is added to the GET only when `token` is set; a send error is
  // returned with its own text.
  auto response = client.send(picker::with_session_token(client.get(url), token));
  if (!response.ok()) return response.error();
  return response.value().json();
}

platform::HttpSettings accept_invalid_certificates(platform::HttpSettings settings) {
  settings.verify_tls = false;
  return settings;
}

std::optional<platform::UpdateRecord> check_for_update(const platform::App& app, const std::string& base_url,
                                                       const std::optional<std::string>& token) {
  log_line("[korvane] güncelleme: denetim başlıyor");
  // No proxy at all and LOCAL_REQUEST_TIMEOUT for each whole request; released with the check.
  auto client = picker::local_server_client();
  if (!client.ok()) {
    log_line("[korvane] güncelleme: yerel HTTP istemcisi kurulamadı: " + client.error().text);
    return std::nullopt;
  }

  // Verification stays on unless the settings hold a boolean under that key; unreadable settings,
  // a non-object body or a non-boolean value all keep the default.
  bool verify_tls = true;
  if (auto settings = get_local_json(client.value(), base_url + "api/settings", token); settings.ok()) {
    log_line("[korvane] güncelleme: ayarlar okundu");
    // One flat key with a dot in its name, not a nested path.
    const nlohmann::json& json = settings.value();
    if (json.is_object())
      if (auto it = json.find("network.verify_tls"); it != json.end() && it->is_boolean()) verify_tls = it->get<bool>();
  } else {
    log_line("[korvane] güncelleme: ayarlar okunamadı (" + settings.error().text + "), varsayılanla devam");
  }

  std::optional<std::string> proxy;
  std::optional<UrlOrigin> proxy_origin;
  if (auto answer = get_local_json(client.value(), base_url + "api/internal/proxy-url", token); answer.ok()) {
    const nlohmann::json& json = answer.value();
    if (json.is_object())
      if (auto it = json.find("url"); it != json.end() && it->is_string()) {
        const std::string text = it->get<std::string>();
        // Both proxy and proxy_origin are set only when the URL parses, so proxy_origin is engaged
        // whenever proxy is, which the log line below relies on.
        if (auto origin = parse_url_origin(text); origin.ok()) {
          proxy = text;
          proxy_origin = origin.value();
        } else {
          log_line("[korvane] güncelleme: proxy adresi çözülemedi (" + origin.error().text + "), proxy'siz devam");
        }
      }
  } else {
    log_line("[korvane] güncelleme: proxy bilgisi alınamadı (" + answer.error().text + "), proxy'siz devam");
  }

  log_line(std::string("[korvane] güncelleme: manifest denetleniyor (proxy: ") + (proxy ? "var" : "yok") + ")");
  platform::UpdaterBuilder builder = updater_facility(app).builder(app);
  // Applies to the updater's own requests, not to the local client's calls above.
  builder.timeout(UPDATE_REQUEST_TIMEOUT);
  if (proxy) {
    // Scheme and host only: port, path and credentials stay out of the log.
    log_line("[korvane] güncelleme: proxy kullanılıyor: " + proxy_origin->scheme + "://" +
             proxy_origin->host.value_or("?"));
    builder.proxy(*proxy);
  }
  if (!verify_tls) {
    log_line("[korvane] güncelleme: network.verify_tls kapalı, sertifika doğrulaması yapılmıyor");
    builder.client_hook(&accept_invalid_certificates);
  }
  auto updater = builder.build();
  if (!updater.ok()) {
    log_line("[korvane] güncelleme: denetim başarısız: " + updater.error().text);
    return std::nullopt;
  }
  auto found = updater.value().check();
  if (!found.ok()) {
    log_line("[korvane] güncelleme: denetim başarısız: " + found.error().text);
    return std::nullopt;
  }
  // A check that succeeded but found no release lands here, separate from the failures above.
  if (!found.value()) {
    log_line("[korvane] güncelleme: yeni sürüm yok");
    return std::nullopt;
  }
  const platform::UpdateRecord& record = *found.value();
  log_line("[korvane] güncelleme: " + record.current_version + " → " + record.version + " bulundu (" +
           record.download_url + ")");
  // Moves the record out of the result instead of copying it.
  return std::move(found).value();
}

// Takes its inputs by value, so a spawned task owns its copies after the caller's values are gone.
std::optional<platform::UpdateRecord> update_check_task(platform::App app, std::string base_url,
                                                        std::optional<std::string> token) {
  return check_for_update(app, base_url, token);
}

void install_update(platform::UpdateRecord record, const platform::App& app) {
  // One install at a time per process: two flows (two ready lines) may accept a release at once.
  static std::mutex installing;
  // try_to_lock makes a second concurrent call return at once instead of waiting; the lock is held
  // until this function returns.
  std::unique_lock<std::mutex> held(installing, std::try_to_lock);
  if (!held.owns_lock()) {
    log_line("[korvane] güncelleme: başka bir kurulum sürüyor, " + record.version + " kurulmuyor");
    return;
  }
  const std::optional<platform::Window> window = main_window(app);
  if (window) (void)window->set_title("Korvane — güncelleme indiriliyor");
  splash_status(app, "Güncelleme indiriliyor", false);

  // Shared by the two callbacks, which the facility may call from any thread.
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Starts at the maximum so the first computed percent always differs and updates the title.
  auto last_percent = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
  // One shared copy of the window for both callbacks (and no optional copied into each).
  auto shown = std::make_shared<const std::optional<platform::Window>>(window);
  auto on_chunk = [downloaded, last_percent, shown](std::size_t length, std::optional<std::uint64_t> total) {
    const std::optional<platform::Window>& window = *shown;
    // fetch_add returns the earlier total, so adding `length` gives the running total; chunks of
    // 250 then 5 give 250, then 255.
    const std::uint64_t received = downloaded->fetch_add(length) + length;
    // With an unknown or zero total the bytes are still counted, but no percent is shown.
    if (!total || *total == 0) return;
    // received * 100 may overflow only past 184 PB; the cap keeps a longer body at 100.
    const std::uint64_t percent = std::min<std::uint64_t>(received * 100 / *total, 100);
    // exchange stores and compares in one step. With a total of 1000, 250 gives 25 and updates the
    // display; 255 also gives 25, finds 25 already stored, and skips.
    if (last_percent->exchange(percent) == percent || !window) return;
    (void)window->set_title("Korvane — güncelleme indiriliyor %" + std::to_string(percent));
    (void)window->eval("window.__korvaneStatus && window.__korvaneStatus('Güncelleme indiriliyor %" +
                       std::to_string(percent) + "')");
  };
  auto on_complete = [shown] {
    const std::optional<platform::Window>& window = *shown;
    log_line("[korvane] güncelleme: indirme tamamlandı, imza doğrulandı, kuruluyor");
    if (window) (void)window->eval("window.__korvaneStatus && window.__korvaneStatus('Güncelleme kuruluyor')");
  };

  // Blocks this thread until the download and install finish or fail; the callbacks may run on
  // other threads meanwhile.
  platform::Result<void> installed = platform::download_and_install(record, on_chunk, on_complete);
  if (installed.ok()) {
    log_line("[korvane] güncelleme: kuruldu, yeniden başlatılıyor");
    // The title is reset before the restart, so the download text does not remain.
    reset_window_title(window);
    updater_facility(app).restart(app, record);
  }
  log_line("[korvane] güncelleme: kurulum başarısız: " + installed.error().text);
  reset_window_title(window);
  show_install_failure(app, installed.error().text);
}

}  // namespace korvane_lib::update
