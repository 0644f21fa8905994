/*
 * Reads two independent identifiers, one from the output of `ioreg` and one from a JSON file in
 * application support. machine_uid runs the command and hands the captured text to platform_uuid,
 * which does the parsing without starting a program. A failed lookup there carries an error text,
 * while get_app_machine_code reports only absence.
 */
#include "services/machine_id.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/whole_file.hpp"
#include "platform/system.hpp"
#include "services/process.hpp"

namespace installer {
namespace {

constexpr const char* kNoPlatformUuid =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// The folder the product keeps its files in, inside application support.
constexpr const char* kProductFolder = "Brindle Tune Forge";

}  // namespace

Result<std::string> platform_uuid(std::string_view registry_output) {
  const std::string text = replace_invalid_utf8(registry_output);
  for (const std::string_view line : split_lines(text)) {
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;  // a mention, not the property
    // For `"IOPlatformUUID" = "AB-12"` the part after the equals sign is trimmed, then loses its
    // quotes, giving `ab-12`.
    std::string_view value = trim_white_space(line.substr(equals + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return to_lower_case(value);
  }
  return fail(kNoPlatformUuid);
}

Result<std::string> machine_uid() {
  const auto run =
      run_process("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, ProcessStreams::capture);
  // Only a run that could not be carried out stops here; the exit code is not consulted, so output
  // without the property ends as the no-match text.
  if (!run) return fail(run.error());
  return platform_uuid(run.value().output);
}

std::optional<std::string> get_app_machine_code() {
  const auto support = platform::user_application_support_dir();
  if (!support) return std::nullopt;
  const auto text = read_whole_file(*support + "/" + kProductFolder + "/config.json");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto code = document.find("machineCode");
  if (code == document.end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace installer
