/*
 * Registers the commands that tell the page the application's name, version, identifier and shell
 * version.
 */
#include "shell/facilities/families.hpp"

namespace installer::facilities {

void register_application(CommandDispatcher& facilities, WindowHost& host,
                          const ApplicationRecord& record) {
  auto constant = [&](std::string name, std::string value) {
    // Each handler owns a copy of its string, so neither the record nor the host is consulted when
    // it runs.
    facilities.add(
        std::move(name), Runs::immediately,
        [value](const ArgumentReader&, const AppHandle&) -> Result<Json> { return Json(value); });
  };
  constant("app.name", record.product_name);
  constant("app.version", record.version);
  constant("app.identifier", record.identifier);
  constant("app.shell_version", host.shell_version());
}

}  // namespace installer::facilities
