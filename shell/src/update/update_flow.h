// The update flow that each ready line of the local server starts: the launch check raced
// against LAUNCH_CHECK_LIMIT, the minimum splash time, the update questions, the one navigation
// to the server, and the check every RECHECK_INTERVAL afterwards.
//
// Threads: launch_update_flow is the body of one runtime task per ready line and runs until the
// process ends; its state (whether navigation is owed, the postponed version) is its own, so
// nothing is locked. Dialogs are shown from the runtime's blocking pool and awaited. Every wait
// is on the runtime's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/updater.h"

namespace korvane_lib::update {

inline constexpr std::chrono::seconds LAUNCH_CHECK_LIMIT{5};
inline constexpr std::chrono::nanoseconds MIN_SPLASH_TIME{1'200'000'000};
inline constexpr std::chrono::seconds RECHECK_INTERVAL{86'400};
inline constexpr std::size_t NOTES_MAX_CHARS = 300;

// The one navigation a ready line owes: the output loop hands navigate_to_server on that line's
// PendingNavigation, so that the flow decides when, not what.
using NavigationStep = std::function<void()>;

// The flow of one ready line. Owns `navigate` and calls it at most once; drops it uncalled
// when the flow ends the process (a refused mandatory update, a successful install).
void launch_update_flow(platform::App app, std::string base_url, std::optional<std::string> token,
                        NavigationStep navigate);

// True when the release names a minimum version, both it and the running version parse as
// semantic versions, and the running version is lower than that minimum.
[[nodiscard]] bool is_mandatory_update(const platform::UpdateRecord& record);

// "Korvane <version> hazır (şu an <current>)." followed, when the trimmed notes are not empty,
// by a blank line and the notes, cut to NOTES_MAX_CHARS Unicode scalar values plus "…".
[[nodiscard]] std::string update_message(std::string_view version, std::string_view current_version,
                                         const std::optional<std::string>& notes);

// Asks whether to install `record` now ("Şimdi kur" / "Sonra"); `mandatory` adds the note that
// the next launch will not open without it. Blocks until answered; any thread but the main one.
// True only for "Şimdi kur"; a dialog that cannot be shown counts as "Sonra".
[[nodiscard]] bool ask_optional_update(const platform::App& app, const platform::UpdateRecord& record, bool mandatory);

// A result of a periodic (or late launch) check: skipped when the user postponed this very
// version in this flow, else asked and, when accepted, installed (returns only when the install
// failed); declining makes it the postponed version.
void handle_recheck_result(platform::UpdateRecord record, const platform::App& app,
                           std::optional<std::string>& postponed_version);

}  // namespace korvane_lib::update
