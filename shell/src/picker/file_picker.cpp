#include "picker/file_picker.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "base/main_window.h"
#include "picker/session_token.h"
#include "platform/dialogs.h"

namespace korvane_lib::picker {

void start_file_pick(const platform::App& app, std::string id) {
  std::optional<ServerInfo> server;
  if (const LocalServer* local = app.state<LocalServer>()) server = local->copy();
  if (!server) {
    log_line("[korvane] dosya seçici: sunucu adresi henüz bilinmiyor, istek yok sayıldı");
    return;
  }
  FilePickRequest request{std::move(server->base_url), std::move(server->token), std::move(id)};

  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::Open;
  dialog.parent = main_window(app);
  log_line("[korvane] dosya seçici açılıyor");
  platform::Dialogs fallback;  // stateless: the registered facility behaves the same
  const platform::Dialogs* dialogs = app.facility<platform::Dialogs>();
  auto shared = std::make_shared<FilePickRequest>(std::move(request));
  // When the main thread takes no more work the pick is dropped without a word.
  bool handed_over = (dialogs != nullptr ? dialogs : &fallback)
                         ->show_file(app, std::move(dialog), [app, shared](std::optional<std::filesystem::path> chosen) {
                           on_file_picked(app, std::move(*shared), std::move(chosen));
                         });
  (void)handed_over;
}

void on_file_picked(const platform::App& /*app*/, FilePickRequest request, std::optional<std::filesystem::path> chosen) {
  std::optional<std::string> path;
  if (chosen) path = path_text(*chosen);
  log_line(path ? "[korvane] dosya seçici: dosya seçildi" : "[korvane] dosya seçici: iptal");
  auto shared = std::make_shared<std::pair<FilePickRequest, std::optional<std::string>>>(std::move(request),
                                                                                        std::move(path));
  // Every pick gets its one POST; a flood of picks waits in the queue, not in a thread each.
  static const platform::WorkQueue* reports = new platform::WorkQueue(PICK_REPORT_THREADS);  // may outlive main()
  if (!reports->submit([shared] { report_picked_file(std::move(shared->first), std::move(shared->second)); }))
    log_line("[korvane] dosya seçici: sonuç sunucuya bildirilemedi: no thread could be started");
}

std::string picked_file_body(const std::string& id, const std::optional<std::string>& path) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  // Texts reach here decoded with replacement characters, so they are valid UTF-8; replace
  // anyway rather than throw should that ever change.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void report_picked_file(FilePickRequest request, std::optional<std::string> path) {
  auto fail = [](const std::string& cause) {
    log_line("[korvane] dosya seçici: sonuç sunucuya bildirilemedi: " + cause);
  };
  platform::Result<platform::HttpClient> client = local_server_client();
  if (!client.ok()) return fail(client.error().text);
  platform::HttpRequest post = client.value().post(request.base_url + std::string(PICKED_FILE_ROUTE));
  post.header("Content-Type", "application/json").body(picked_file_body(request.id, path));
  platform::Result<platform::HttpResponse> sent = client.value().send(with_session_token(std::move(post), request.token));
  if (!sent.ok()) fail(sent.error().text);
}

}  // namespace korvane_lib::picker
