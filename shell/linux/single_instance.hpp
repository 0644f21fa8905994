#pragma once
// Registration of the application on the user's session bus, where a later
// launch finds the running instance and hands over to it.

#include <gio/gio.h>

#include "core/result.hpp"

namespace installer::linux_shell {

// Registers app under its identifier. A launch that meets an instance as it
// ends (killed, or quitting with its bus name not yet released) cannot reach
// it; it then waits for the name to be released and registers again, so it
// runs itself instead of handing over to an instance that is gone.
Status register_single_instance(GApplication* app);

}  // namespace installer::linux_shell
