#include "shell/startup/run.hpp"

#include <pthread.h>

#include <optional>

#include "platform/fatal_signals.hpp"
#include "services/install.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/crash/crash_report.hpp"
#include "shell/crash/panic.hpp"
#include "shell/os_shell.hpp"
#include "shell/startup/application_record.hpp"
#include "shell/startup/build_settings.hpp"
#include "shell/startup/legacy_system.hpp"
#include "shell/startup/relocation.hpp"

namespace installer {
namespace {

constexpr std::size_t kRecordThreadStack = 8 * 1024 * 1024;

// The record is built on a thread of its own with a generous stack, and the
// main thread waits for it.
ApplicationRecord build_record_on_large_stack() {
  struct Job {
    std::optional<ApplicationRecord> record;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kRecordThreadStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        platform::give_thread_signal_stack();
        static_cast<Job*>(data)->record = build_application_record(page_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.record);
}

}  // namespace

int run() {
  os_shell::use_bundled_programs();
  os_shell::configure_web_engine();
  // Forked while the process has one thread, and after the search path is
  // set: the report runs the bundle's programs to describe the machine.
  start_crash_reporter(build_settings::kFeedbackServer);

  RelocationOutcome relocation = check_disk_image(relocation_setup_of_this_process());
  if (relocation.relaunched) return 0;
  // Nobody waits for the image to go; the thread ends by itself.
  if (relocation.detach.joinable()) relocation.detach.detach();

  // A bundle an installation that died had moved aside is back before the
  // page looks for it.
  recover_application_folders();

  // Without a display there is no warning to show; the failure itself is
  // raised once the crash hook can report it.
  const bool display = os_shell::initialise_display();
  if (display && is_legacy_system(platform::os_version()) &&
      os_shell::legacy_warning_chooses_quit()) {
    return 0;
  }

  install_crash_hook();
  if (!display) panic("error while running the application: no display to open the window on");

  // Workers may still be inside a transfer the user abandoned when the window
  // goes; the process ends with them, so the lanes are never torn down.
  auto* lanes = new TaskLanes;
  CommandDispatcher commands(lanes->commands);
  register_commands(commands);

  const ApplicationRecord record = build_record_on_large_stack();
  auto status = os_shell::run_application(record, commands, lanes->page);
  if (!status) panic("error while running the application: " + status.error());
  return status.value();
}

}  // namespace installer
