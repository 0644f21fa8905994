#pragma once
// The dialog that asks the user for a proxy's sign-in.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "services/proxy_credentials.hpp"

namespace installer::linux_shell {

// A prompt for the host's sign-ins (ProxyCredentials) that shows a modal
// dialog over the window `parent` gives, in the language `language` gives,
// both read on the main loop; callable from any thread but the main one,
// which it waits for.
ProxySignInPrompt sign_in_prompt(std::function<GtkWindow*()> parent,
                                 std::function<std::string()> language);

}  // namespace installer::linux_shell
