/*
 * Registers the five dialog commands, which share one handler body: it fills a DialogRequest from
 * the page's arguments, shows it through the host and answers once the host calls back.
 */
#include "shell/facilities/families.hpp"

#include <memory>

namespace installer::facilities {

void register_dialogs(CommandDispatcher& facilities, WindowHost& host) {
  auto dialog = [&](std::string name, DialogKind kind) {
    facilities.add_answered_later(
        std::move(name), [&host, kind](const ArgumentReader& args, const AppHandle&,
                                       std::shared_ptr<Responder> responder) {
          DialogRequest request;
          request.kind = kind;
          // Missing arguments get neutral defaults here, so the host receives a complete request.
          request.title = args.optional_string("title").value_or("");
          request.message = args.optional_string("message").value_or("");
          // The page's "kind" is the level of the message; which dialog appears is settled by the
          // command's name.
          request.level = args.optional_string("kind").value_or("info");
          request.ok_label = args.optional_string("okLabel").value_or("");
          request.cancel_label = args.optional_string("cancelLabel").value_or("");
          request.directory = args.optional_bool("directory").value_or(false);
          request.multiple = args.optional_bool("multiple").value_or(false);
          request.default_path = args.optional_string("defaultPath").value_or("");
          // The callback's copy of the responder keeps it alive after the handler returns.
          host.show_dialog(request, [responder](Json answer) { responder->resolve(answer); });
        });
  };
  dialog("dialog.message", DialogKind::message);
  dialog("dialog.ask", DialogKind::ask);
  dialog("dialog.confirm", DialogKind::confirm);
  dialog("dialog.open", DialogKind::open);
  dialog("dialog.save", DialogKind::save);
}

}  // namespace installer::facilities
