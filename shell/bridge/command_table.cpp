#include "shell/bridge/command_table.hpp"

#include <chrono>
#include <memory>

#include "services/checked_releases.hpp"
#include "services/download.hpp"
#include "services/install.hpp"
#include "services/launch.hpp"
#include "services/launch_fs.hpp"
#include "services/machine_id.hpp"
#include "services/proxy_config.hpp"
#include "services/proxy_env.hpp"
#include "services/release_policy.hpp"
#include "services/system_info.hpp"
#include "services/verify.hpp"

namespace installer {
namespace {

// Arguments are read in the order listed; the first bad one is the one reported.

// The download command notes the digest of each package it completes, and the
// verification and the installation read it from there instead of reading the
// package again: they share one set of notes.
void register_package_commands(CommandDispatcher& dispatcher,
                               const std::shared_ptr<WrittenDigests>& written) {
  dispatcher.add(
      "download", Runs::asynchronous_task,
      [written](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
        DownloadRequest request;
        request.url = args.string("url");
        request.file_path = args.string("filePath");
        const auto headers = args.string_map("headers");
        request.headers.assign(headers.begin(), headers.end());
        request.body = args.optional_string("body");
        const bool no_proxy = args.optional_bool("noProxy").value_or(false);
        // Every download notes what a later one needs to continue it.
        request.resumption = args.optional_bool("resume").value_or(false)
                                 ? Resumption::continue_file
                                 : Resumption::note_validator;
        const Channel progress = args.channel("onProgress");
        const ProxyConfig proxies = no_proxy ? ProxyConfig() : system_proxy_config(app.os_proxies);
        auto send = [&progress](const ProgressMessage& m) { progress.send(progress_json(m)); };
        return to_answer(download(request, proxies, send, *written));
      });
  dispatcher.add("verify_file", Runs::asynchronous_task,
                 [written](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string filepath = args.string("filepath");
                   const std::string sha512 = args.string("sha512");
                   return Json(verify_file(filepath, sha512, *written));
                 });
}

// Answers null when a maker's key signed the release and the build accepts it
// (see accept_release), and rejects with the reason otherwise. The digest of
// an accepted release is noted for the installation. Quick enough for the main
// thread: one signature per key, no file.
void register_release(CommandDispatcher& dispatcher,
                      const std::shared_ptr<CheckedReleases>& checked) {
  dispatcher.add("verify_release", Runs::immediately,
                 [checked](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
                   ReleaseClaim claim;
                   claim.version = args.string("version");
                   claim.sha512 = args.string("sha512");
                   // A manifest without the field reaches here as no argument.
                   const std::string signature = args.optional_string("signature").value_or("");
                   claim.expires = args.optional_string("expires").value_or("");
                   const Status accepted = accept_release(app.release_trust, claim, signature,
                                                          std::chrono::system_clock::now());
                   if (accepted) checked->accept(claim.sha512);
                   return to_answer(accepted);
                 });
}

// A build with release keys unpacks only a release it accepted itself.
void register_install(CommandDispatcher& dispatcher,
                      const std::shared_ptr<const CheckedReleases>& checked,
                      const std::shared_ptr<const WrittenDigests>& written) {
  dispatcher.add(
      "install_mac", Runs::asynchronous_task,
      [checked, written](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
        const std::string zip_path = args.string("zipPath");
        if (!app.release_trust.keys.empty()) {
          if (auto signed_release = check_package_release(zip_path, *checked, *written);
              !signed_release) {
            return to_answer(signed_release);
          }
        }
        return to_answer(install_mac(zip_path, app.executable_dir, app.archiver));
      });
}

void register_launch_fs(CommandDispatcher& dispatcher) {
  dispatcher.add("mac_open_app", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string path = args.string("path");
                   const std::string lang = args.string("lang");
                   return to_answer(mac_open_app(path, lang));
                 });
  dispatcher.add("fs_mkdir", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const std::string path = args.string("path");
                   const bool recursive = args.optional_bool("recursive").value_or(false);
                   return to_answer(fs_mkdir(path, recursive));
                 });
  dispatcher.add("fs_exists", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return Json(fs_exists(args.string("path")));
                 });
  dispatcher.add("fs_remove", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   return to_answer(fs_remove(args.string("dir")));
                 });
}

void register_proxy_env(CommandDispatcher& dispatcher) {
  dispatcher.add("get_env", Runs::immediately,
                 [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const auto value = get_env(args.string("name"));
                   return value ? Json(*value) : Json(nullptr);
                 });
  // Resolving may fetch and run an auto-configuration script: never on the main thread.
  dispatcher.add("get_system_proxy", Runs::asynchronous_task,
                 [](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
                   const auto proxy = system_proxy_address(system_proxy_config(app.os_proxies),
                                                           args.optional_string("url"));
                   return proxy ? Json(*proxy) : Json(nullptr);
                 });
}

void register_system_info(CommandDispatcher& dispatcher) {
  dispatcher.add("get_system_info", Runs::immediately,
                 [](const ArgumentReader&, const AppHandle&) { return get_system_info(); });
}

void register_machine_id(CommandDispatcher& dispatcher) {
  dispatcher.add("machine_uid", Runs::immediately,
                 [](const ArgumentReader&, const AppHandle&) { return to_answer(machine_uid()); });
  dispatcher.add("get_app_machine_code", Runs::immediately,
                 [](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                   const auto code = get_app_machine_code();
                   return code ? Json(*code) : Json(nullptr);
                 });
}

}  // namespace

void register_commands(CommandDispatcher& dispatcher) {
  const auto written = std::make_shared<WrittenDigests>();
  const auto checked = std::make_shared<CheckedReleases>();
  register_package_commands(dispatcher, written);
  register_release(dispatcher, checked);
  register_install(dispatcher, checked, written);
  register_launch_fs(dispatcher);
  register_proxy_env(dispatcher);
  register_system_info(dispatcher);
  register_machine_id(dispatcher);
}

}  // namespace installer
