/*
 * Binds command names to service functions through small lambdas, which read the page's arguments
 * by name and turn what the service returns into the JSON answer.
 */
#include "shell/command_table.hpp"

#include "services/launch_fs.hpp"
#include "services/proxy_env.hpp"

namespace installer {
namespace {

// Arguments are read in the order listed; the first bad one is the one reported.

void register_launch_fs(CommandDispatcher& dispatcher) {
  dispatcher.add("fs_mkdir", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   // Named locals fix the reading order, path before recursive; inside the call's
                   // argument list C++ would leave it unspecified.
                   const std::string path = args.string("path");
                   const bool recursive = args.optional_bool("recursive").value_or(false);
                   return to_answer(fs_mkdir(path, recursive));
                 });
  dispatcher.add("fs_exists", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   // A missing path is a successful answer of false, not an error.
                   return Json(fs_exists(args.string("path")));
                 });
  dispatcher.add("fs_remove", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   // The key here is "dir", where the two commands above read "path".
                   return to_answer(fs_remove(args.string("dir")));
                 });
}

void register_proxy_env(CommandDispatcher& dispatcher) {
  dispatcher.add("get_env", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const auto value = get_env(args.string("name"));
                   // No value becomes a successful JSON null, so the page must test for null.
                   return value ? Json(*value) : Json(nullptr);
                 });
}

}  // namespace

void register_commands(CommandDispatcher& dispatcher) {
  register_launch_fs(dispatcher);
  register_proxy_env(dispatcher);
}

}  // namespace installer
