#pragma once
// What starting the process and running its window need of the operating
// system's desktop: one implementation per operating system, beside its window
// (shell/linux/ here). The services' own needs of the system are platform/'s.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/system.hpp"
#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/task_pool.hpp"
#include "shell/startup/application_record.hpp"

namespace installer::os_shell {

// The running executable's absolute path, when the system can say.
std::optional<std::string> executable_path();

// The folder of the running executable ("" when the system cannot say).
std::string executable_dir();

// The stand-ins for the macOS programs sit beside the executable; they must
// win over anything of the same name on the system (a desktop's own `open`),
// yet the product the installer starts must not find them.
void use_bundled_programs();

// Settings of the web engine that only the environment carries; unless
// automation is allowed, the variables that would open the engine's inspector
// to other programs are removed. Called before any other thread starts, and
// before the web view exists: the environment is not safe to change beside
// them, and the engine reads it as it starts.
void configure_web_engine();

// Connects to the display; false when there is none to show a window on.
bool initialise_display();

// Shows the modal "system too old" warning; true when the user chose "Quit".
bool legacy_warning_chooses_quit();

// Creates window "main" from the record (or, in a second instance, hands the
// launch to the first) and runs the event loop until the window is gone.
// The page's facilities run their background work on `page_pool`. Answers
// the exit status, or why the application could not be run.
Result<int> run_application(const ApplicationRecord& record, CommandDispatcher& commands,
                            TaskPool& page_pool);

}  // namespace installer::os_shell
