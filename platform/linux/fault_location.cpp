// Where a failing process failed, from its memory map and the debug
// information of its files (elfutils' libdw). Runs outside the failing
// process, which waits meanwhile, so it may allocate and read files freely.

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fatal_signals.hpp"

namespace installer::platform {
namespace {

struct Position {
  std::string file;
  int line = 0;
  int column = 0;
};

// The build names the program's own sources relative to its source tree; the
// system's headers, inlined into the executable, keep absolute names.
bool is_own_source(const std::string& file) { return !file.empty() && file.front() != '/'; }

std::string position_text(const Position& position) {
  return position.file + ":" + std::to_string(position.line) + ":" +
         std::to_string(position.column);
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string module_offset_text(Dwfl_Module* module, Dwarf_Addr pc) {
  Dwarf_Addr start = 0;
  const char* name =
      dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(pc - start));
  return base_name(name != nullptr ? name : "?") + offset;
}

std::optional<Position> call_site(Dwarf_Die* cu, Dwarf_Die* inlined) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0, line = 0, column = 0;
  if (dwarf_formudata(dwarf_attr_integrate(inlined, DW_AT_call_file, &attribute), &file) != 0 ||
      dwarf_formudata(dwarf_attr_integrate(inlined, DW_AT_call_line, &attribute), &line) != 0) {
    return std::nullopt;
  }
  dwarf_formudata(dwarf_attr_integrate(inlined, DW_AT_call_column, &attribute), &column);
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrcfiles(cu, &files, &count) != 0 || file >= count) return std::nullopt;
  const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  return Position{name, static_cast<int>(line), static_cast<int>(column)};
}

// The source positions of one code address, innermost first: the line table's
// position, then the call site of each function inlined there.
std::vector<Position> positions_at(Dwfl_Module* module, Dwarf_Addr pc) {
  std::vector<Position> positions;
  Dwfl_Line* line = dwfl_module_getsrc(module, pc);
  if (line == nullptr) return positions;
  int number = 0, column = 0;
  const char* file = dwfl_lineinfo(line, nullptr, &number, &column, nullptr, nullptr);
  if (file == nullptr) return positions;
  positions.push_back({file, number, column});

  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(module, pc, &bias);
  if (cu == nullptr) return positions;
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes(cu, pc - bias, &scopes);
  for (int i = 0; i < count; ++i) {
    if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
    if (auto site = call_site(cu, &scopes[i])) positions.push_back(std::move(*site));
  }
  std::free(scopes);
  return positions;
}

std::string executable_of(pid_t process) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(process));
  char target[4096];
  const ssize_t size = readlink(link, target, sizeof target - 1);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

struct DwflDeleter {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};

}  // namespace

std::string fault_location(pid_t process, const FatalSignal& signal) {
  // Debug information is looked for beside the files only, never asked of a
  // server: the report must not wait on one.
  unsetenv("DEBUGINFOD_URLS");
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
  if (!dwfl || dwfl_linux_proc_report(dwfl.get(), process) != 0 ||
      dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    return "unknown";
  }
  const std::string executable = executable_of(process);
  std::optional<std::string> in_executable;
  std::optional<std::string> innermost;
  for (std::uint32_t i = 0; i < signal.frame_count; ++i) {
    // A return address is the instruction after the call; the call is the frame's position.
    const Dwarf_Addr pc = signal.frames[i] - (i == 0 ? 0 : 1);
    Dwfl_Module* module = dwfl_addrmodule(dwfl.get(), pc);
    if (module == nullptr) continue;
    if (!innermost) innermost = module_offset_text(module, pc);
    const char* name =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Only the executable's debug information is read: the libraries' is not
    // the program's own code, and looking for it could take a while.
    if (name == nullptr || name != executable) continue;
    for (const auto& position : positions_at(module, pc)) {
      if (is_own_source(position.file)) return position_text(position);
    }
    if (!in_executable) in_executable = module_offset_text(module, pc);
  }
  if (in_executable) return *in_executable;
  return innermost ? *innermost : "unknown";
}

}  // namespace installer::platform
