#include "update/update_flow.h"

#include <algorithm>
#include <utility>

#include "base/launch_instant.h"
#include "base/log.h"
#include "base/ready_line.h"
#include "platform/utf8.h"
#include "config/semver.h"
#include "platform/dialogs.h"
#include "update/splash_status.h"
#include "update/update_check.h"

namespace korvane_lib::update {
namespace {

// Shows `dialog` from the runtime's blocking pool and waits for its answer. A dialog that could
// not be shown, or whose task failed, yields nothing.
std::optional<platform::MessageAnswer> ask(const platform::App& app, platform::MessageDialog dialog) {
  auto handle = app.runtime().spawn_blocking([app, dialog = std::move(dialog)]() mutable {
    platform::Dialogs fallback;  // stateless: the registered facility behaves the same
    const platform::Dialogs* dialogs = app.facility<platform::Dialogs>();
    return (dialogs != nullptr ? dialogs : &fallback)->ask_message(app, std::move(dialog));
  });
  platform::Result<platform::Result<platform::MessageAnswer>> joined = handle.join();
  if (!joined.ok() || !joined.value().ok()) return std::nullopt;
  return joined.value().value();
}

// Whether the user chose to install in the mandatory dialog of the launch.
bool ask_mandatory_update(const platform::App& app, const platform::UpdateRecord& record) {
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageKind::Warning;
  dialog.title = "Korvane güncellemesi (zorunlu)";
  dialog.text = update_message(record.version, record.current_version, record.notes) +
                "\n\nBu güncelleme zorunludur; kurulmadan Korvane kullanılamaz.";
  dialog.ok_label = "Şimdi kur";
  dialog.cancel_label = "Çık";
  return ask(app, std::move(dialog)) == platform::MessageAnswer::Ok;
}

// Time left until MIN_SPLASH_TIME after the launch instant; zero when that has passed or the
// launch instant was never taken.
platform::Duration remaining_splash_time(const platform::App& app) {
  std::optional<platform::TimePoint> launch = LAUNCH_INSTANT.get();
  if (!launch) return platform::Duration::zero();
  const platform::Duration elapsed = app.runtime().now() - *launch;
  const platform::Duration left = std::chrono::duration_cast<platform::Duration>(MIN_SPLASH_TIME) - elapsed;
  return std::max(left, platform::Duration::zero());
}

}  // namespace

bool is_mandatory_update(const platform::UpdateRecord& record) {
  if (!record.minimum_version) return false;
  auto running = korvane_config::parse_version(record.current_version);
  auto minimum = korvane_config::parse_version(*record.minimum_version);
  if (!running || !minimum) return false;
  return korvane_config::compare_versions(*running, *minimum) == std::strong_ordering::less;
}

std::string update_message(std::string_view version, std::string_view current_version,
                           const std::optional<std::string>& notes) {
  std::string text = "Korvane " + std::string(version) + " hazır (şu an " + std::string(current_version) + ").";
  if (!notes) return text;
  // Notes come from the manifest: invalid UTF-8 is replaced before it is counted and shown.
  const std::string decoded = platform::decode_lossy(*notes);
  const std::string_view trimmed = trim_white_space(decoded);
  if (trimmed.empty()) return text;
  text += "\n\n";
  const std::size_t cut = platform::utf8_cut(trimmed, NOTES_MAX_CHARS, platform::Utf8Unit::Characters);
  if (cut == trimmed.size()) {
    text += trimmed;
  } else {
    text += trimmed.substr(0, cut);
    text += "…";
  }
  return text;
}

bool ask_optional_update(const platform::App& app, const platform::UpdateRecord& record, bool mandatory) {
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageKind::Info;
  dialog.title = "Korvane güncellemesi";
  dialog.text = update_message(record.version, record.current_version, record.notes);
  if (mandatory)
    dialog.text += "\n\nBu güncelleme zorunludur: şimdi kurmazsanız Korvane bir sonraki açılışta kurulmadan açılmaz.";
  dialog.ok_label = "Şimdi kur";
  dialog.cancel_label = "Sonra";
  return ask(app, std::move(dialog)) == platform::MessageAnswer::Ok;
}

void handle_recheck_result(platform::UpdateRecord record, const platform::App& app,
                           std::optional<std::string>& postponed_version) {
  // The postponement wins over a minimum version the manifest gained since.
  if (postponed_version && *postponed_version == record.version) {
    log_line("[korvane] güncelleme: " + record.version + " bu oturumda ertelendi, tekrar sorulmuyor");
    return;
  }
  const bool mandatory = is_mandatory_update(record);
  if (ask_optional_update(app, record, mandatory)) {
    install_update(std::move(record), app);
  } else {
    postponed_version = record.version;
  }
}

void launch_update_flow(platform::App app, std::string base_url, std::optional<std::string> token,
                        NavigationStep navigation) {
  std::optional<std::string> postponed_version;
  // The step is consumed by its call: a second call would be a fault of this flow.
  auto navigate = [&] {
    if (NavigationStep step = std::exchange(navigation, nullptr)) step();
  };

  log_line("[korvane] güncelleme: açılış denetimi (en fazla " + std::to_string(LAUNCH_CHECK_LIMIT.count()) + " sn)");
  splash_status(app, "Güncellemeler denetleniyor", false);
  auto check = app.runtime().spawn([app, base_url, token] { return update_check_task(app, base_url, token); });
  const platform::TimePoint deadline = app.runtime().now() + LAUNCH_CHECK_LIMIT;

  // The join handle is looked at first on every wake-up: a result ready at the deadline wins.
  if (check.wait_until(deadline)) {
    platform::Result<std::optional<platform::UpdateRecord>> result = check.join();
    std::optional<platform::UpdateRecord> record;
    if (result.ok()) record = std::move(result).value();
    if (!record) {
      splash_status(app, "Güncel", true);
      if (platform::Duration left = remaining_splash_time(app); left > platform::Duration::zero())
        app.runtime().sleep_for(left);
      navigate();
    } else if (is_mandatory_update(*record)) {
      log_line("[korvane] güncelleme: " + record->version + " zorunlu (minimumVersion)");
      if (!ask_mandatory_update(app, *record)) {
        log_line("[korvane] güncelleme: zorunlu güncelleme reddedildi, uygulama kapanıyor");
        app.exit(0);
        return;  // the navigation step is dropped uncalled
      }
      install_update(std::move(*record), app);
      navigate();
    } else if (ask_optional_update(app, *record, false)) {
      install_update(std::move(*record), app);
      navigate();
    } else {
      postponed_version = record->version;
      record.reset();
      navigate();
    }
  } else {
    log_line("[korvane] güncelleme: açılış süresi doldu, uygulama açılıyor; denetim arka planda sürüyor");
    navigate();
    platform::Result<std::optional<platform::UpdateRecord>> late = check.join();
    if (late.ok() && late.value()) handle_recheck_result(std::move(*late.value()), app, postponed_version);
  }

  for (;;) {
    app.runtime().sleep_for(RECHECK_INTERVAL);
    if (std::optional<platform::UpdateRecord> record = check_for_update(app, base_url, token))
      handle_recheck_result(std::move(*record), app, postponed_version);
  }
}

}  // namespace korvane_lib::update
