#include "services/machine_id.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "platform/system.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/immediate_call.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::kStandins;
using test_support::read_file;

const std::string kNoMatch =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// ---------------------------------------------------------------------------
// The UUID in the registry's answer.

struct UuidCase {
  const char* label;
  std::string output;
  std::optional<std::string> expected;  // std::nullopt: the no-match error
};

TEST(PlatformUuid, ParsesRegistryOutputs) {
  const std::string mac_output =
      "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XXXXXXX\"\n"
      "      \"IOPlatformUUID\" = \"1A2B3C4D-5E6F-7A8B-9C0D-1E2F3A4B5C6D\"\n"
      "      \"model\" = <\"MacBookPro18,3\">\n"
      "    }\n";
  // A line matches only if an equals sign and a value follow the key; quotes and white space
  // around the value are dropped and the rest is lowered. The shape is not checked: ABC-DEF passes
  // as abc-def. In the Unicode case C3 84, CE A3 and D0 96 become C3 A4, CF 83 and D0 B6. The
  // invalid byte FF becomes EF BF BD, the replacement character U+FFFD. That literal is split
  // because a hex escape would otherwise take the letters after it as more digits.
  const std::vector<UuidCase> cases = {
      {"a Mac's answer, lowered", mac_output, "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d"},
      {"no such line", "+-o Root\n    {\n      \"IOPlatformSerialNumber\" = \"C02\"\n    }\n",
       std::nullopt},
      {"empty output", "", std::nullopt},
      {"the first line wins",
       "\"IOPlatformUUID\" = \"AAAAAAAA-0000-0000-0000-000000000000\"\n"
       "\"IOPlatformUUID\" = \"BBBBBBBB-0000-0000-0000-000000000000\"\n",
       "aaaaaaaa-0000-0000-0000-000000000000"},
      {"a mention without a value is passed over",
       "IOPlatformUUID follows\n  \"IOPlatformUUID\" = \"ABCDEF01-2345-6789-ABCD-EF0123456789\"\n",
       "abcdef01-2345-6789-abcd-ef0123456789"},
      {"a mention without a value and nothing else", "IOPlatformUUID follows\n", std::nullopt},
      {"no spaces", "\"IOPlatformUUID\"=\"ABC-DEF\"\n", "abc-def"},
      {"odd spacing", "\t\"IOPlatformUUID\"   =\t  \"ABC-DEF\"  \t\n", "abc-def"},
      {"CRLF line ends", "{\r\n  \"IOPlatformUUID\" = \"ABC-DEF\"\r\n}\r\n", "abc-def"},
      {"no quotes", "IOPlatformUUID = ABC-DEF\n", "abc-def"},
      {"no line feed at the end", "\"IOPlatformUUID\" = \"ABC-DEF\"", "abc-def"},
      {"Unicode upper case is lowered too", "\"IOPlatformUUID\" = \"\xC3\x84\xCE\xA3\xD0\x96\"\n",
       "\xC3\xA4\xCF\x83\xD0\xB6"},
      {"bytes that are not UTF-8 are replaced",
       "\"IOPlatformUUID\" = \"AB\xFF"
       "CD\"\n",
       "ab\xEF\xBF\xBD"
       "cd"},
  };
  for (const auto& c : cases) {
    const auto uuid = platform_uuid(c.output);
    if (c.expected) {
      // The streamed error is evaluated only if the assertion fails, so error() is not called on a
      // good result.
      ASSERT_TRUE(uuid.ok()) << c.label << ": " << uuid.error();
      EXPECT_EQ(uuid.value(), *c.expected) << c.label;
    } else {
      ASSERT_FALSE(uuid.ok()) << c.label;
      EXPECT_EQ(uuid.error(), kNoMatch) << c.label;
    }
  }
}

// ---------------------------------------------------------------------------
// `machine_uid` with an `ioreg` that records its arguments.

class RegistryProgramTest : public ::testing::Test {
 protected:
  void install_ioreg(const std::string& output, int exit_code) {
    // The output goes to a file that the script prints with cat, so its quotes and line breaks
    // need no shell escaping. printf repeats its format, which gives one line per argument.
    std::ofstream(folder_.path() / "output", std::ios::binary) << output;
    const fs::path program = folder_.path() / "ioreg";
    std::ofstream(program, std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder_.path() / "arguments").string()
        << "'\ncat '" << (folder_.path() / "output").string() << "'\nexit " << exit_code << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string recorded_arguments() const { return read_file(folder_.path() / "arguments"); }

  test_support::TempFolder folder_{"registry-program"};
  // The system folders stay on the list because the script needs cat. The rest of the inherited
  // PATH is left out, so that MissingProgramGivesTheSystemText does not find some other `ioreg`
  // there. Needs folder_ to be declared first.
  test_support::EnvOverride path_{"PATH", folder_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(RegistryProgramTest, AsksForThePlatformDeviceAndLowersItsUuid) {
  install_ioreg(
      "+-o Mac  <class IOPlatformExpertDevice>\n    {\n"
      "      \"IOPlatformUUID\" = \"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\"\n    }\n",
      0);
  const auto uid = machine_uid();
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_EQ(uid.value(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(recorded_arguments(), "-rd1\n-c\nIOPlatformExpertDevice\n");
}

TEST_F(RegistryProgramTest, NoMatchingLineIsTheExactError) {
  install_ioreg("+-o Mac  <class IOPlatformExpertDevice>\n    {\n    }\n", 0);
  const auto uid = machine_uid();
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.error(), kNoMatch);
}

TEST_F(RegistryProgramTest, ExitStatusIsNotExamined) {
  // The program reports failure but has printed a usable line, and that line decides.
  install_ioreg("\"IOPlatformUUID\" = \"ABC\"\n", 1);
  EXPECT_EQ(machine_uid().value(), "abc");
}

TEST_F(RegistryProgramTest, MissingProgramGivesTheSystemText) {
  const auto uid = machine_uid();
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.error(), os_error_text(ENOENT));
}

TEST_F(RegistryProgramTest, AnsweredThroughTheCommandTable) {
  install_ioreg("\"IOPlatformUUID\" = \"DEADBEEF-0000-0000-0000-000000000001\"\n", 0);
  const auto answer = test_support::call_immediately("machine_uid");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // A successful answer is JSON, so the quotes belong to the payload; the rejection below is the
  // bare error text.
  EXPECT_EQ(answer->payload, R"("deadbeef-0000-0000-0000-000000000001")");

  install_ioreg("nothing\n", 0);
  const auto rejected = test_support::call_immediately("machine_uid");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_FALSE(rejected->ok);
  EXPECT_EQ(rejected->payload, kNoMatch);
}

// The bundled stand-in turns the system's machine id into a Mac-style UUID.
// It reads the system's file, so the case runs where that file is a private
// one (ctest -R system_folders runs it through tests/helpers/private-system.sh).
TEST(RegistryStandin, ReportsTheMachineIdAsAnUuid) {
  const char* private_id = std::getenv("PRIVATE_MACHINE_ID");
  if (private_id == nullptr) {
    GTEST_SKIP() << "needs a machine id of its own (as root): run through ctest -R system_folders";
  }
  const std::string id = private_id;
  // Makes sure that the variable and the file agree, newline included, before the result is
  // compared with the variable.
  ASSERT_EQ(read_file("/etc/machine-id"), id + "\n");
  const char* path = std::getenv("PATH");
  test_support::EnvOverride standins_first(
      "PATH", kStandins.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const auto uid = machine_uid();
  ASSERT_TRUE(uid.ok()) << uid.error();
  // Cuts the id at 8, 12, 16 and 20: 0123456789abcdef0123456789abcdef would give
  // 01234567-89ab-cdef-0123-456789abcdef.
  EXPECT_EQ(uid.value(), id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                             id.substr(16, 4) + "-" + id.substr(20));
}

// ---------------------------------------------------------------------------
// The application-support folder and the product's machine code.

TEST(ApplicationSupport, FollowsTheXdgDataHome) {
  test_support::EnvOverride home("HOME", "/home/someone");
  struct Case {
    const char* label;
    std::optional<std::string> data_home;  // std::nullopt: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"set", "/data/home", "/data/home"},
      {"unset", std::nullopt, "/home/someone/.local/share"},
      {"empty", "", "/home/someone/.local/share"},
      {"relative, which XDG says to ignore", "relative/data", "/home/someone/.local/share"},
  };
  for (const auto& c : cases) {
    // Unset and empty are separate cases: both start with an empty value here, and the variable is
    // then deleted where none is wanted.
    test_support::EnvOverride data_home("XDG_DATA_HOME", c.data_home.value_or(""));
    if (!c.data_home) ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::user_application_support_dir(), c.expected) << c.label;
  }
}

TEST(ApplicationSupport, WithoutHomeTheUserDatabaseSays) {
  test_support::EnvOverride home("HOME", "");
  test_support::EnvOverride data_home("XDG_DATA_HOME", "");
  // An empty HOME counts as none. The folder then depends on the account running the test, so just
  // its shape is checked: absolute, with the usual ending.
  const auto folder = platform::user_application_support_dir();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->front(), '/');
  EXPECT_TRUE(folder->ends_with("/.local/share")) << *folder;
}

class MachineCodeTest : public ::testing::Test {
 protected:
  fs::path config_file() const { return folder_.path() / "Brindle Tune Forge" / "config.json"; }
  void write_config(const std::string& content) const {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << content;
  }

  test_support::TempFolder folder_{"machine-code"};
  test_support::EnvOverride data_home_{"XDG_DATA_HOME", folder_.path().string()};
};

TEST_F(MachineCodeTest, ConfigurationFiles) {
  struct Case {
    const char* label;
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a string", R"({"lang":"de","machineCode":"MC-1234-abcd","n":1})", "MC-1234-abcd"},
      {"an empty string", R"({"machineCode":""})", ""},
      {"non-ASCII text",
       "{\"machineCode\":\"Gr\xC3\xBC\xC3\x9F"
       "e\"}",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"escapes are undone", R"({"machineCode":"a\"b\u00e9"})", "a\"b\xC3\xA9"},
      {"a number", R"({"machineCode":12345})", std::nullopt},
      {"null", R"({"machineCode":null})", std::nullopt},
      {"an object", R"({"machineCode":{"value":"x"}})", std::nullopt},
      {"no such key", R"({"machine_code":"x"})", std::nullopt},
      {"an array document", R"(["machineCode","x"])", std::nullopt},
      {"a string document", R"("machineCode")", std::nullopt},
      {"empty", "", std::nullopt},
      {"not JSON", "machineCode=x", std::nullopt},
      {"JSON with trailing text", R"({"machineCode":"x"} and more)", std::nullopt},
      {"cut short", R"({"machineCode":"x")", std::nullopt},
      {"not UTF-8", "{\"machineCode\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    write_config(c.content);
    EXPECT_EQ(get_app_machine_code(), c.expected) << c.label;
  }
}

// The steps build on one another, so their order matters: the lookup first lacks the product
// folder, then the file inside it, and finally meets a folder where it expects a file. None of
// these may surface as an error.
TEST_F(MachineCodeTest, NothingToReadIsNull) {
  EXPECT_EQ(get_app_machine_code(), std::nullopt) << "no product folder";
  fs::create_directories(config_file().parent_path());
  EXPECT_EQ(get_app_machine_code(), std::nullopt) << "no configuration file";
  fs::create_directories(config_file());
  EXPECT_EQ(get_app_machine_code(), std::nullopt) << "a folder in the file's place";
}

TEST_F(MachineCodeTest, AnsweredThroughTheCommandTable) {
  // No configuration file exists yet, and that is still a success: the payload is JSON null.
  const auto none = test_support::call_immediately("get_app_machine_code");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ok);
  EXPECT_EQ(none->payload, "null");

  write_config(R"({"machineCode":"MC-77"})");
  const auto code = test_support::call_immediately("get_app_machine_code");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(code->ok);
  EXPECT_EQ(code->payload, R"("MC-77")");
}

}  // namespace
}  // namespace installer
