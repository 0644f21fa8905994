#pragma once
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/window_host.hpp"

namespace installer::linux_shell {

// Shows the dialog without blocking the main loop; `answer` gets its result:
// null (message), a boolean (ask, confirm), the chosen path(s) or null (open, save).
void show_native_dialog(GtkWindow* parent, const DialogRequest& request,
                        std::function<void(Json)> answer);

// A modal warning with two buttons, for use before any window exists.
// Answers the index of the pressed button, or -1 when the dialog was closed.
int run_warning_dialog(const std::string& title, const std::string& text,
                       const std::string& first_button, const std::string& second_button);

// A modal error message with an OK button over `parent`; returns once it is closed.
void run_error_dialog(GtkWindow* parent, const std::string& title, const std::string& text);

}  // namespace installer::linux_shell
