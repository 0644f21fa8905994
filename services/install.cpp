#include "services/install.hpp"


#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "services/diagnostics.hpp"
#include "services/home_folder.hpp"
#include "services/launch_fs.hpp"
#include "services/os_error.hpp"
#include "services/process.hpp"
#include "services/text.hpp"

namespace installer {
namespace {

constexpr const char* kSystemFolder = "/Applications";

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// An earlier copy that cannot be removed is not fatal: the archiver's "-y"
// overwrites what it can.
void remove_earlier_copy(const std::string& target) {
  if (!fs_exists(target)) return;
  const Status removed = fs_remove(target);
  if (!removed) print_line("remove applications " + quote(target) + " , " + removed.error());
}

std::vector<std::string> extract_arguments(const std::string& zip_path, const std::string& folder) {
  return {"x", "-y", zip_path, "-o" + folder};
}

std::string as_text(const std::string& captured, const char* replacement) {
  return is_valid_utf8(captured) ? captured : replacement;
}

// "code: N, stdout: ..., stderr: ..."; -1 stands for an end without exit code.
std::string failure_summary(const ProcessOutcome& outcome) {
  return "code: " + std::to_string(outcome.exit_code.value_or(-1)) +
         ", stdout: " + as_text(outcome.output, "unzip error stdout to utf8") +
         ", stderr: " + as_text(outcome.errors, "unzip error stderr to utf8");
}

}  // namespace

Result<InstallFolders> application_folders() {
  const auto home = home_folder();
  if (!home) return fail("unknown path");
  return InstallFolders{kSystemFolder, joined(*home, "Applications")};
}

Result<std::string> install_package(const std::string& zip_path, const InstallFolders& folders,
                                    const std::string& archiver_dir) {
  const std::string user_target = joined(folders.user, kProductBundle);
  const std::string system_target = joined(folders.system, kProductBundle);
  remove_earlier_copy(user_target);
  remove_earlier_copy(system_target);

  const auto first_arguments = extract_arguments(zip_path, folders.system);
  print_line("args " + quote_list(first_arguments));
  // The shell reads the executable's folder from /proc/self/exe; it is unknown
  // only when that link is missing.
  if (archiver_dir.empty()) return fail(os_error_text(ENOENT));
  const std::string archiver = joined(archiver_dir, "7z");

  auto first = run_process(archiver, first_arguments, ProcessStreams::capture);
  if (!first) return fail(first.error());
  if (first.value().succeeded()) return system_target;

  const auto second_arguments = extract_arguments(zip_path, folders.user);
  print_line("args " + quote_list(second_arguments));
  auto second = run_process(archiver, second_arguments, ProcessStreams::capture);
  if (!second) return fail(second.error());
  if (second.value().succeeded()) return user_target;
  return fail("Applications: " + failure_summary(first.value()) + ",\n " +
              failure_summary(second.value()));
}

Result<std::string> install_mac(const std::string& zip_path, const std::string& executable_dir) {
  auto folders = application_folders();
  if (!folders) return fail(folders.error());
  return install_package(zip_path, folders.value(), executable_dir);
}

}  // namespace installer
