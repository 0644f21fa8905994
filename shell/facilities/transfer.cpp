/*
 * Registers the page's file download and upload as asynchronous tasks built from one shared
 * handler. It reads the arguments, runs the transfer and forwards each progress report to the
 * call's channel.
 */
#include "shell/facilities/families.hpp"

#include "shell/facilities/http_client.hpp"

namespace installer::facilities {

void register_transfer(CommandDispatcher& facilities) {
  // Both directions take the same arguments and report progress alike.
  auto transfer = [&](std::string name, auto run) {
    facilities.add(std::move(name), Runs::asynchronous_task,
                   [run](const ArgumentReader& args, const AppHandle& app) -> Result<Json> {
                     const std::string url = args.string("url");
                     const std::string file_path = args.string("filePath");
                     const HttpHeaders headers = args.string_pairs("headers");
                     const Channel channel = args.channel("onProgress");
                     // The callback owns a copy of the channel. A total of 0 reaches the page
                     // unchanged and means unknown.
                     return to_answer(run(
                         url, file_path, headers, app.os_proxies, [channel](TransferProgress p) {
                           channel.send(Json{{"progress", p.progress}, {"total", p.total}});
                         }));
                   });
  };
  transfer("transfer.download", &transfer_download);
  transfer("transfer.upload", &transfer_upload);
}

}  // namespace installer::facilities
