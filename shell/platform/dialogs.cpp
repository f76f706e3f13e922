#include "platform/dialogs.h"

#include <memory>

#include "platform/app.h"
#include "platform/core.h"
#include "platform/panic_sink.h"
#include "platform/runtime.h"

namespace platform {
namespace {

// Completions run off the main thread: they may block (exit, a blocking call) without holding
// up the main thread, which presented the dialog. At most kCompletionThreads at once; a burst of
// dialogs (one per pick line of the server) queues its completions instead of a thread each.
constexpr std::size_t kCompletionThreads = 16;

template <class Completion, class Answer>
void complete_on_facility_thread(std::shared_ptr<Completion> on_answer, Answer answer) {
  static const WorkQueue* completions = new WorkQueue(kCompletionThreads);  // workers may outlive main()
  if (!completions->submit([on_answer, answer = std::move(answer)]() mutable { (*on_answer)(std::move(answer)); }))
    report_panic("dialog completion: no thread could be started");
}

// The backends present on the main thread only; the check is made once, here, for both kinds.
bool on_main_thread(const App& app, const char* what) {
  if (app.core()->on_main_thread()) return true;
  report_panic(std::string("a ") + what + " dialog was presented off the main thread");
  return false;
}

}  // namespace

bool Dialogs::show_message(const App& app, MessageDialog dialog, MessageCompletion on_answer) const {
  auto shown = std::make_shared<MessageDialog>(std::move(dialog));
  auto completion = std::make_shared<MessageCompletion>(std::move(on_answer));
  return app.run_on_main_thread([app, shown, completion] {
    if (!on_main_thread(app, "message")) return;
    backend::present_message(app, *shown, [completion](MessageAnswer answer) {
      complete_on_facility_thread(completion, answer);
    });
  });
}

Result<MessageAnswer> Dialogs::ask_message(const App& app, MessageDialog dialog) const {
  // The answer is written before the signal is set and read only after the wait saw it set.
  struct Answer {
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
    MessageAnswer answer = MessageAnswer::Cancel;
  };
  auto answer = std::make_shared<Answer>();
  if (!show_message(app, std::move(dialog), [answer](MessageAnswer a) {
        answer->answer = a;
        answer->done->notify();
      }))
    return Error{"show dialog: the event loop takes no more work"};
  app.runtime().clock().wait_until(answer->done, TimePoint::max());
  return answer->answer;
}

bool Dialogs::show_file(const App& app, FileDialog dialog, FileCompletion on_chosen) const {
  auto shown = std::make_shared<FileDialog>(std::move(dialog));
  auto completion = std::make_shared<FileCompletion>(std::move(on_chosen));
  return app.run_on_main_thread([app, shown, completion] {
    if (!on_main_thread(app, "file")) return;
    backend::present_file(app, *shown, [completion](std::optional<std::filesystem::path> chosen) {
      complete_on_facility_thread(completion, std::move(chosen));
    });
  });
}

}  // namespace platform
