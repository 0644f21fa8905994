#pragma once
// The facility families register_facilities puts together, one unit each.

#include "shell/bridge/command_dispatcher.hpp"
#include "shell/startup/application_record.hpp"
#include "shell/window_host.hpp"

namespace installer::facilities {

// What a facility that only acts answers.
inline Json done_json() { return nullptr; }

void register_window(CommandDispatcher& facilities, WindowHost& host);
void register_application(CommandDispatcher& facilities, WindowHost& host,
                          const ApplicationRecord& record);
void register_paths(CommandDispatcher& facilities, WindowHost& host,
                    const ApplicationRecord& record);
// An http.fetch the page gives no time limit ends after this long, so that no
// server can hold one of the page's workers for ever by trickling its answer.
inline constexpr long kFetchTimeLimitWhenNoneGivenMs = 10 * 60 * 1000;
void register_http(CommandDispatcher& facilities,
                   long time_limit_when_none_given_ms = kFetchTimeLimitWhenNoneGivenMs);
void register_transfer(CommandDispatcher& facilities);
void register_dialogs(CommandDispatcher& facilities, WindowHost& host);
void register_desktop(CommandDispatcher& facilities, WindowHost& host);

}  // namespace installer::facilities
