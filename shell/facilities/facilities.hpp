#pragma once
// The shell's own facilities offered to the page (window, application, paths,
// HTTP, browser, clipboard, dialogs, transfers), each behind the permission set.

#include "shell/bridge/command_dispatcher.hpp"
#include "shell/startup/application_record.hpp"
#include "shell/window_host.hpp"

namespace installer {

// `host` must outlive the dispatcher; asynchronous facilities never touch it.
void register_facilities(CommandDispatcher& facilities, WindowHost& host,
                         const ApplicationRecord& record);

// Addresses the page may open in the default browser.
bool is_browser_address(const std::string& url);

}  // namespace installer
