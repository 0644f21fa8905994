/*
 * Offers the path helpers and the user's standard folders to the page. Each handler reads its
 * arguments, calls one helper and wraps the result as JSON; helpers that can fail go through
 * to_answer, the others are wrapped directly. All of them run immediately, and only
 * path.resolve_directory needs the window host.
 */
#include "shell/facilities/families.hpp"

#include <map>
#include <utility>

#include "shell/facilities/path_operations.hpp"

namespace installer::facilities {

// The identifier is copied into its handler, so `record` may go away after registration, whereas
// `host` is held by reference and must stay.
void register_paths(CommandDispatcher& facilities, WindowHost& host,
                    const ApplicationRecord& record) {
  facilities.add(
      "path.resolve_directory", Runs::immediately,
      [&host, identifier = record.identifier](const ArgumentReader& args,
                                              const AppHandle&) -> Result<Json> {
        const std::string directory = args.string("directory");
        // The flag says whether the application's identifier is added below the folder. AppData
        // and AppLocalData lead to the same place, as do Data and LocalData. The table is built
        // once, on the first call.
        static const std::map<std::string, std::pair<UserDirectory, bool>> kDirectories = {
            {"AppCache", {UserDirectory::cache, true}},
            {"AppData", {UserDirectory::data, true}},
            {"AppLocalData", {UserDirectory::data, true}},
            {"AppConfig", {UserDirectory::config, true}},
            {"Cache", {UserDirectory::cache, false}},
            {"Data", {UserDirectory::data, false}},
            {"LocalData", {UserDirectory::data, false}},
            {"Config", {UserDirectory::config, false}},
            {"Home", {UserDirectory::home, false}},
            {"Temp", {UserDirectory::temp, false}},
        };
        const auto found = kDirectories.find(directory);
        // The lines below use `found` without another check, so they rely on args.invalid not
        // returning.
        if (found == kDirectories.end())
          args.invalid("directory", "unknown directory " + directory);
        const auto [which, per_application] = found->second;
        const std::string base = host.user_directory(which);
        // With the identifier "org.example.app" and the cache folder "/home/me/.cache", "AppCache"
        // answers "/home/me/.cache/org.example.app" and "Cache" answers "/home/me/.cache".
        return Json(per_application ? path_join({base, identifier}) : base);
      });
  facilities.add("path.join", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_join(args.string_list("paths")));
                 });
  // Unlike path.join, this starts from the working folder, so the answer depends on where the
  // process runs.
  facilities.add("path.resolve", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_resolve(args.string_list("paths")));
                 });
  facilities.add("path.normalize", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_normalize(args.string("path")));
                 });
  facilities.add("path.dirname", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return to_answer(path_dirname(args.string("path")));
                 });
  facilities.add("path.extname", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return to_answer(path_extname(args.string("path")));
                 });
  facilities.add("path.basename", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   // Reading the path in its own statement means it is checked before `ext`; as
                   // two arguments of one call, their order would be unspecified.
                   const std::string path = args.string("path");
                   return to_answer(path_basename(path, args.optional_string("ext")));
                 });
  facilities.add("path.is_absolute", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(path_is_absolute(args.string("path")));
                 });
}

}  // namespace installer::facilities
