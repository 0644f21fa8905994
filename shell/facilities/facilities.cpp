/*
 * Registers every family of page commands with the dispatcher in one call; the host is passed by
 * reference to the families that use it and has to outlive their handlers.
 */
#include "shell/facilities/facilities.hpp"

#include "shell/facilities/families.hpp"

namespace installer {

void register_facilities(CommandDispatcher& facilities, WindowHost& host,
                         const ApplicationRecord& record) {
  facilities::register_window(facilities, host);
  facilities::register_application(facilities, host, record);
  facilities::register_paths(facilities, host, record);
  facilities::register_http(facilities);
  facilities::register_transfer(facilities);
  facilities::register_dialogs(facilities, host);
  facilities::register_desktop(facilities, host);
}

}  // namespace installer
