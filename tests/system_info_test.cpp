/*
 * Checks the system information record from the parsers up to the finished command answer. The
 * first tests feed prepared text to the pure functions: profiler output, meminfo, stat, cpuinfo,
 * the mount table and os-release. The record tests turn one set of fixed facts into JSON and
 * compare it with literal text. Two groups go further and touch the system: one puts a fake
 * profiler on PATH, the other builds a private mount tree in a child process. The last test calls
 * the real command and can check just relations between values, since the machine's own figures
 * are not known beforehand.
 */
#include "services/system_info.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/whole_file.hpp"
#include "platform/linux/os_release.hpp"
#include "platform/linux/system_info_linux.hpp"
#include "support/child_answer.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/immediate_call.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using test_support::kStandins;
using test_support::read_file;
using test_support::write_program;

// Gives the keys in the object's own iteration order, so comparing the result with a list checks
// the order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---------------------------------------------------------------------------
// The model identifier in the profiler's output.

struct ModelCase {
  // Printed when the case fails, since the outputs themselves are hard to tell apart.
  const char* label;
  std::string output;
  std::string expected;
};

// The rule behind the table: take the first line containing "Model Identifier", split it at
// colons, and trim the second piece. A line without a second piece gives "unknown", while an empty
// second piece stays an empty string. One invalid UTF-8 byte makes the whole output "unknown",
// even when the matching line itself is fine.
TEST(ModelIdentifier, ParsesProfilerOutputs) {
  // "Model Name" stands before the wanted line and also begins with "Model", so a looser match
  // would return "MacBook Pro".
  const std::string mac_output =
      "Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n"
      "      Model Identifier: MacBookPro18,3\n      Chip: Apple M1 Pro\n";
  const std::vector<ModelCase> cases = {
      {"a Mac's output", mac_output, "MacBookPro18,3"},
      {"no such line", "Hardware:\n      Model Name: MacBook Pro\n", "unknown"},
      {"empty output", "", "unknown"},
      {"a line without a colon", "      Model Identifier MacBookPro18,3\n", "unknown"},
      {"two colons keep the second piece only", "      Model Identifier: a:b\n", "a"},
      {"the first matching line wins", "Model Identifier: First1,1\nModel Identifier: Second2,2\n",
       "First1,1"},
      {"the first matching line decides even without a colon",
       "Model Identifier pending\nModel Identifier: Later1,1\n", "unknown"},
      {"odd spacing around the value", "\t Model Identifier:\t  Mac14,2  \t\n", "Mac14,2"},
      {"CRLF line ends", "Hardware:\r\n      Model Identifier: Mac14,2\r\nChip: M2\r\n", "Mac14,2"},
      {"no line feed at the end", "Model Identifier: iMac21,1", "iMac21,1"},
      {"an empty value", "Model Identifier:\n", ""},
      {"anywhere in the line", "Old Model Identifier (legacy): Macmini9,1\n", "Macmini9,1"},
      {"Unicode spaces are white space", "Model Identifier:\xC2\xA0Mac14,2\xE3\x80\x80\n",
       "Mac14,2"},
      {"non-ASCII identifiers are kept", "Model Identifier: Mac\xC3\xA9\n", "Mac\xC3\xA9"},
      {"output that is not UTF-8", "Model Identifier: Mac14,2\nSerial: \xFF\n", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_identifier(c.output), c.expected) << c.label;
  }
}

// A `system_profiler` that records its arguments and prints a prepared output.
class ProfilerProgramTest : public ::testing::Test {
 protected:
  // The output goes through a file and `cat`, so it needs no shell quoting and may hold quotes or
  // odd bytes. The script writes its arguments one per line before it prints, and then ends with
  // the given exit code.
  void install_profiler(const std::string& output, int exit_code) {
    std::ofstream(folder_.path() / "output", std::ios::binary) << output;
    write_program(folder_.path() / "system_profiler",
                  "printf '%s\\n' \"$@\" > '" + (folder_.path() / "arguments").string() + "'\n" +
                      "cat '" + (folder_.path() / "output").string() + "'\nexit " +
                      std::to_string(exit_code) + "\n");
  }
  std::string recorded_arguments() const { return read_file(folder_.path() / "arguments"); }

  // Must be declared before path_, whose initializer reads it. Members are destroyed in reverse
  // order, so the PATH override ends before the folder is removed.
  test_support::TempFolder folder_{"profiler-program"};
  // The temporary folder comes first, so its system_profiler is found ahead of one installed on
  // the machine. The two system folders stay on the list because the shell and the script's `cat`
  // are found there.
  test_support::EnvOverride path_{"PATH", folder_.path().string() + ":/usr/bin:/bin"};
};

// The script writes one argument per line, so the expected text also proves that the two data
// types arrive as separate words and in this order.
TEST_F(ProfilerProgramTest, ShellRunsTheProfilerWithBothDataTypes) {
  install_profiler("Hardware:\n      Model Identifier: MacBookAir10,1\n", 0);
  EXPECT_EQ(read_model_identifier(), "MacBookAir10,1");
  EXPECT_EQ(recorded_arguments(), "SPHardwareDataType\nSPSecureElementDataType\n");
}

// The script prints a good line and then ends with 3; the identifier must still be used.
TEST_F(ProfilerProgramTest, ExitStatusIsNotExamined) {
  install_profiler("      Model Identifier: Mac13,1\n", 3);
  EXPECT_EQ(read_model_identifier(), "Mac13,1");
}

// install_profiler() is not called here, so the temporary folder has no system_profiler in it.
TEST_F(ProfilerProgramTest, NoProfilerOrNoShellIsUnknown) {
  // The shell starts but finds no profiler: nothing on standard output.
  EXPECT_EQ(read_model_identifier(), "unknown");
  // The shell itself cannot be started.
  test_support::EnvOverride no_shell("PATH", folder_.path().string());
  EXPECT_EQ(read_model_identifier(), "unknown");
}

// ---------------------------------------------------------------------------
// The record's form, on fixed facts.

SystemFacts fixture_facts() {
  // os_version and both swap figures are left unset on purpose: the expected record shows null for
  // the first and 0 for the others.
  SystemFacts facts;
  facts.hostname = "mac-mini";
  facts.kernel_version = "23.2.0";
  // 16 GiB and 8 GiB, both too large for 32 bits, so a narrowing on the way to the record would
  // show.
  facts.total_memory = 17179869184u;
  facts.used_memory = 8589934592u;
  // 12.5 is exact as a float but 33.3 is not. Comparing texts with a literal 33.3 therefore also
  // checks how the value is rounded when it is written.
  facts.cpus = {{"cpu0", 3200, 12.5f, "GenuineIntel", "Intel(R) Core(TM) i7"},
                {"cpu1", 3200, 33.3f, "GenuineIntel", "Intel(R) Core(TM) i7"}};
  // The second disk takes the unusual paths: a kind with a number of its own, and invalid bytes in
  // the name and the file system, which must come out as U+FFFD. Its mount point has to be valid,
  // because a bad one makes the whole record fail.
  facts.disks = {
      {{DiskKind::Type::ssd}, "/dev/disk1s1", "apfs", "/", 500107862016u, 123456789u, false},
      {{DiskKind::Type::unknown, 7},
       "bad\xFFname",
       "ex\xFE",
       "/Volumes/USB Stick",
       1000,
       10,
       true}};
  // The six totals are all different, so two swapped counters would show in the record. The
  // address has octets below 0x10, which need a leading zero in the text form, and 0xff, which a
  // signed byte would turn negative.
  NetworkFacts en0;
  en0.interface_name = "en0";
  en0.total_received = 1;
  en0.total_transmitted = 2;
  en0.total_packets_received = 3;
  en0.total_packets_transmitted = 4;
  en0.total_errors_on_received = 5;
  en0.total_errors_on_transmitted = 6;
  en0.mac_address = {0x00, 0x1a, 0x2b, 0xff, 0x0a, 0x09};
  facts.networks = {en0};
  return facts;
}

TEST(SystemInfoRecord, KeysInOrderWithTheirTypes) {
  const auto record = system_info_json(fixture_facts(), "Macmini9,1");
  ASSERT_TRUE(record.ok()) << record.error();
  // Parsing keeps the key order, so the texts match only when the order does.
  const Json expected = Json::parse(R"({
    "hostname": "mac-mini", "kernel_version": "23.2.0", "os_version": null,
    "name": "Macmini9,1",
    "total_memory": 17179869184, "used_memory": 8589934592, "total_swap": 0, "used_swap": 0,
    "cpus": [
      {"name": "cpu0", "frequency": 3200, "cpu_usage": 12.5, "vendor_id": "GenuineIntel",
       "brand": "Intel(R) Core(TM) i7"},
      {"name": "cpu1", "frequency": 3200, "cpu_usage": 33.3, "vendor_id": "GenuineIntel",
       "brand": "Intel(R) Core(TM) i7"}],
    "cpu_count": 2,
    "disks": [
      {"kind": "SSD", "name": "/dev/disk1s1", "file_system": "apfs", "mount_point": "/",
       "total_space": 500107862016, "available_space": 123456789, "is_removable": false},
      {"kind": {"Unknown": 7}, "name": "bad\ufffdname", "file_system": "ex\ufffd",
       "mount_point": "/Volumes/USB Stick", "total_space": 1000, "available_space": 10,
       "is_removable": true}],
    "networks": [
      {"interface_name": "en0", "received": 0, "total_received": 1, "transmitted": 0,
       "total_transmitted": 2, "packets_received": 0, "total_packets_received": 3,
       "packets_transmitted": 0, "total_packets_transmitted": 4, "errors_on_received": 0,
       "total_errors_on_received": 5, "errors_on_transmitted": 0,
       "total_errors_on_transmitted": 6, "mac_address": [0, 26, 43, 255, 10, 9],
       "mac_address_str": "00:1a:2b:ff:0a:09"}]
  })");
  EXPECT_EQ(json_text(record.value()), json_text(expected));

  // The text looks the same for signed and unsigned numbers, so the number types are checked
  // separately here.
  const Json& value = record.value();
  for (const char* key : {"total_memory", "used_memory", "total_swap", "used_swap", "cpu_count"}) {
    EXPECT_TRUE(value[key].is_number_unsigned()) << key;
  }
  EXPECT_TRUE(value["cpus"][0]["frequency"].is_number_unsigned());
  EXPECT_TRUE(value["cpus"][1]["cpu_usage"].is_number_float());
  EXPECT_TRUE(value["disks"][0]["total_space"].is_number_unsigned());
  // This number is signed, unlike the sizes, because a disk kind can be -1.
  EXPECT_TRUE(value["disks"][1]["kind"]["Unknown"].is_number_integer());
  EXPECT_TRUE(value["networks"][0]["received"].is_number_unsigned());
}

// Default facts must still give the full set of keys: missing names become null rather than empty
// strings, and empty lists become [] rather than null.
TEST(SystemInfoRecord, EmptyListsAndMissingNames) {
  const auto record = system_info_json(SystemFacts{}, "unknown");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(json_text(record.value()),
            R"({"hostname":null,"kernel_version":null,"os_version":null,"name":"unknown",)"
            R"("total_memory":0,"used_memory":0,"total_swap":0,"used_swap":0,"cpus":[],)"
            R"("cpu_count":0,"disks":[],"networks":[]})");
}

// Names get replacement characters, but a mount point is a path, and a changed path would point
// somewhere else. One bad mount point therefore fails the whole record, even though the first disk
// is fine.
TEST(SystemInfoRecord, MountPointThatIsNotUtf8IsRefused) {
  // Three ways to be invalid: a byte that UTF-8 does not use, a lead byte of a longer sequence at
  // the end, and a two-byte sequence missing its second byte.
  for (const std::string mount_point : {"/Volumes/\xFF", "/mnt/caf\xE9", "/media/\xC3"}) {
    SystemFacts facts = fixture_facts();
    facts.disks[1].mount_point = mount_point;
    const auto record = system_info_json(facts, "Macmini9,1");
    ASSERT_FALSE(record.ok()) << mount_point;
    EXPECT_NE(record.error().find("path contains invalid UTF-8 characters"), std::string::npos);
  }
  // The counterpart: valid two-byte and four-byte characters pass through unchanged, so the
  // refusal is about validity and not about being outside ASCII.
  SystemFacts facts = fixture_facts();
  facts.disks[1].mount_point = "/Volumes/Caf\xC3\xA9 \xF0\x9F\x8E\xB8";
  const auto record = system_info_json(facts, "Macmini9,1");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value()["disks"][1]["mount_point"], "/Volumes/Caf\xC3\xA9 \xF0\x9F\x8E\xB8");
}

// 1 and 0 have names of their own, other integers are kept as they are, and text that is no number
// gives -1. An empty file and an absent one end the same way, also as -1.
TEST(SystemInfoRecord, DiskKindForms) {
  struct Case {
    std::optional<std::string> rotational;  // the queue/rotational file, if any
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1\n", R"("HDD")"},
      {"0\n", R"("SSD")"},
      {"0", R"("SSD")"},
      {"2\n", R"({"Unknown":2})"},
      {"-3\n", R"({"Unknown":-3})"},
      {"yes\n", R"({"Unknown":-1})"},
      {"", R"({"Unknown":-1})"},
      {std::nullopt, R"({"Unknown":-1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(disk_kind_json(disk_kind_from_rotational(c.rotational))), c.expected)
        << c.rotational.value_or("(no file)");
  }
}

// Octets are written as two lower-case hex digits, so 0x0b becomes "0b" and 0xAB becomes "ab".
TEST(SystemInfoRecord, MacAddressForms) {
  struct Case {
    MacAddress octets;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ff:ff:ff:ff:ff:ff"},
      {{0x02, 0xfc, 0x00, 0x10, 0xa0, 0x0b}, "02:fc:00:10:a0:0b"},
      {{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}, "ab:cd:ef:01:23:45"},
  };
  for (const auto& c : cases) {
    // One otherwise empty interface is enough, because the rest of the facts may stay at their
    // defaults.
    SystemFacts facts;
    facts.networks.resize(1);
    facts.networks[0].mac_address = c.octets;
    const auto record = system_info_json(facts, "m");
    ASSERT_TRUE(record.ok());
    const Json& network = record.value()["networks"][0];
    EXPECT_EQ(network["mac_address_str"], c.text);
    ASSERT_EQ(network["mac_address"].size(), 6u);
    // The record holds the address twice, as numbers and as text, and both must agree with the
    // same octets.
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(network["mac_address"][i].get<int>(), c.octets[i]) << c.text;
    }
  }
}

// A sequence that starts correctly and is then cut gives one U+FFFD for the whole valid beginning:
// E2 82 before "A" is one. Where the second byte already rules the sequence out, each byte gets
// its own: ED A0 80 gives three.
TEST(SystemInfoRecord, InvalidBytesInNamesBecomeReplacementCharacters) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in the hex digits that follow it: "\xFFb"
  // in one piece would be read as a single, too large escape.
  const std::vector<Case> cases = {
      {"valid text stays", "Caf\xC3\xA9 \xF0\x9F\x8E\xB8", "Caf\xC3\xA9 \xF0\x9F\x8E\xB8"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"a cut sequence is one character",
       "\xE2\x82"
       "A",
       fffd + "A"},
      {"a cut sequence at the end", "ok\xF0\x9F\x8E", "ok" + fffd},
      {"an overlong form is one per byte", "\xC0\xAF", fffd + fffd},
      {"a surrogate is one per byte", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a lone continuation byte", "\x80x", fffd + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected) << c.label;
  }
}

// ---------------------------------------------------------------------------
// The Linux sources, on fixtures of the kernel's files.

TEST(LinuxSources, MemoryFromMeminfo) {
  // Used memory is the total less MemAvailable: 16000000 - 6000000 = 10000000 kB, times 1024 for
  // bytes. Going by free, buffers and cached instead would give 11800000, so the figures tell the
  // two rules apart.
  const auto current = parse_meminfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
      "MemAvailable:    6000000 kB\nBuffers:          200000 kB\nCached:          3000000 kB\n"
      "SwapTotal:       2000000 kB\nSwapFree:         1500000 kB\n");
  EXPECT_EQ(current.total_memory, 16000000ull * 1024);
  EXPECT_EQ(current.used_memory, 10000000ull * 1024);
  EXPECT_EQ(current.total_swap, 2000000ull * 1024);
  EXPECT_EQ(current.used_swap, 500000ull * 1024);

  // Kernels before MemAvailable: free memory, buffers and page cache can be had.
  const auto older = parse_meminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n"
      "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  // 1000 - (100 + 50 + 250) = 600 kB.
  EXPECT_EQ(older.used_memory, 600ull * 1024);
  EXPECT_EQ(older.used_swap, 0u);

  // No swap lines at all, and a free figure above the total, give 0, not a wrap-around.
  const auto odd = parse_meminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  EXPECT_EQ(odd.used_memory, 0u);
  EXPECT_EQ(odd.total_swap, 0u);
  EXPECT_EQ(odd.used_swap, 0u);
}

TEST(LinuxSources, ProcessorsFromStatAndCpuinfo) {
  // The columns are user, nice, system, idle, iowait, irq, softirq, steal, guest and guest_nice.
  // For cpu0 the sum is 1000 with 700 idle and 100 iowait; counting iowait as busy would give 30
  // percent instead of 20. For cpu1 the first eight add up to 200, and the guest figure of 1000
  // would swamp them if it were added.
  const std::string stat =
      "cpu  1000 0 1000 8000 0 0 0 0 0 0\n"
      "cpu0 100 0 100 700 100 0 0 0 0 0\n"
      "cpu1 40 10 30 100 0 10 10 0 1000 0\n"
      "cpu3 0 0 0 0 0 0 0 0 0 0\n"
      "intr 12345 0 0\nctxt 999\n";
  // The numbering skips 2 just as the stat text does, and the last block has nothing but its
  // number, so its details must stay blank and not be carried over from the block before.
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n"
      "cpu MHz\t\t: 2096.011\n\n"
      "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n"
      "cpu MHz\t\t: 3500\n\n"
      "processor\t: 3\n";
  const auto cpus = parse_processors(stat, cpuinfo);
  ASSERT_EQ(cpus.size(), 3u);  // the summary line is no processor; cpu2 is offline
  EXPECT_EQ(cpus[0].name, "cpu0");
  EXPECT_EQ(cpus[0].vendor_id, "AuthenticAMD");
  EXPECT_EQ(cpus[0].brand, "AMD EPYC 7B13");
  // The kernel reports a fraction, 2096.011, and the record keeps whole megahertz.
  EXPECT_EQ(cpus[0].frequency_mhz, 2096u);
  // Waiting for I/O is idle time: 200 busy of 1000.
  EXPECT_FLOAT_EQ(cpus[0].usage_percent, 20.0f);
  // Guest time is already inside user time and is not counted twice: 100 busy of 200.
  EXPECT_EQ(cpus[1].name, "cpu1");
  EXPECT_EQ(cpus[1].frequency_mhz, 3500u);
  EXPECT_FLOAT_EQ(cpus[1].usage_percent, 50.0f);
  // A processor with no counted time yet, and no details, is 0 and blank.
  EXPECT_EQ(cpus[2].name, "cpu3");
  // With no counted time the total is 0, so the share must not be worked out by dividing by it.
  EXPECT_FLOAT_EQ(cpus[2].usage_percent, 0.0f);
  EXPECT_EQ(cpus[2].brand, "");
  EXPECT_EQ(cpus[2].frequency_mhz, 0u);
}

// The kernel writes a space, tab or backslash in a path as a backslash and three octal digits:
// \040 is a space, \134 a backslash, \011 a tab. In "\09e" the 9 is no octal digit, so that text
// stays as it is. The line with two words and the empty line are skipped.
TEST(LinuxSources, MountTableWithEscapes) {
  const auto mounts = parse_mount_table(
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/USB\\040Stick vfat rw 0 0\n"
      "//server/share /mnt/back\\134slash\\011tab cifs rw 0 0\n"
      "/dev/sdc1 /mnt/caf\xE9 ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/not\\09escape ext4 rw 0 0\n"
      "short line\n"
      "\n");
  struct Expected {
    std::string source, mount_point, file_system;
  };
  const std::vector<Expected> expected = {
      {"/dev/vda", "/", "ext4"},
      {"proc", "/proc", "proc"},
      {"/dev/sdb1", "/media/USB Stick", "vfat"},
      {"//server/share", "/mnt/back\\slash\ttab", "cifs"},
      {"/dev/sdc1", "/mnt/caf\xE9", "ext4"},  // the kernel passes bytes through
      {"/dev/sdd1", "/mnt/not\\09escape", "ext4"},
  };
  ASSERT_EQ(mounts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(mounts[i].source, expected[i].source) << i;
    EXPECT_EQ(mounts[i].mount_point, expected[i].mount_point) << i;
    EXPECT_EQ(mounts[i].file_system, expected[i].file_system) << i;
  }
}

// The rule by which the page finds the volume holding a folder: the first in
// list order whose lower-cased mount point begins the lower-cased path.
template <class Volume>
std::string volume_holding(const std::vector<Volume>& volumes, std::string_view folder) {
  const std::string path = to_lower_case(folder);
  for (const Volume& volume : volumes) {
    // This is a plain prefix test on characters, and "/" begins every absolute path. If "/" came
    // early in the list it would hide the volumes after it, which is why the order matters.
    if (path.starts_with(to_lower_case(volume.mount_point))) return volume.mount_point;
  }
  return "<none>";
}

TEST(LinuxSources, VolumesInsideOthersAreListedFirst) {
  struct Case {
    const char* label;
    std::string table;
    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::string>> holders;  // folder, its volume
  };
  // In the second case the depths are 3 for /home/user/Applications, 2 for /boot/efi, 1 for /home,
  // /boot and /tmp, and 0 for "/". The three at depth 1 keep the table's order, so the sorting
  // must be stable.
  const std::vector<Case> cases = {
      {"a volume on the folder itself comes before /",
       "/dev/vda / ext4 rw 0 0\n/dev/vdb /Applications ext4 rw 0 0\n",
       {"/Applications", "/"},
       {{"/Applications", "/Applications"},
        {"/Applications/Tune.app", "/Applications"},
        {"/home/user", "/"}}},
      {"deepest first; equally deep mounts keep the table's order",
       "/dev/vda / ext4 rw 0 0\n/dev/vdb /home xfs rw 0 0\n/dev/vdc /boot ext4 rw 0 0\n"
       "/dev/vdd /home/user/Applications ext4 rw 0 0\n/dev/vde /boot/efi vfat rw 0 0\n"
       "tmpfs /tmp tmpfs rw 0 0\n",
       {"/home/user/Applications", "/boot/efi", "/home", "/boot", "/tmp", "/"},
       {{"/home/user/Applications", "/home/user/Applications"},
        {"/home/user", "/home"},
        {"/boot/efi/x", "/boot/efi"},
        {"/Applications", "/"}}},
      {"an inner mount listed before its parent stays first",
       "/dev/vdb /Applications ext4 rw 0 0\n/dev/vda / ext4 rw 0 0\n",
       {"/Applications", "/"},
       {{"/Applications", "/Applications"}}},
  };
  for (const auto& c : cases) {
    auto mounts = parse_mount_table(c.table);
    // Reorders the list in place; the lookups below rely on this new order.
    list_inner_mounts_first(mounts);
    std::vector<std::string> order;
    for (const auto& mount : mounts) order.push_back(mount.mount_point);
    EXPECT_EQ(order, c.order) << c.label;
    for (const auto& [folder, holder] : c.holders) {
      EXPECT_EQ(volume_holding(mounts, folder), holder) << c.label << ": " << folder;
    }
  }
}

TEST(LinuxSources, ApplicationsOnItsOwnSmallFileSystemHoldsApplications) {
  // A root of its own: a big tmpfs with /proc in it, and a 1 MiB tmpfs on its
  // "/Applications". Inside it the mount table lists "/" first, as a machine does.
  const test_support::TempFolder root("volume-order");
  constexpr std::uint64_t kSmall = 1024 * 1024;
  // Runs in a child because a new mount namespace and a chroot would otherwise stay with the test
  // process. The answer comes back as one string; a leading "!" marks a reason to skip instead of
  // a result.
  const auto listed = test_support::answer_from_child([&]() -> std::string {
    // Private first: mounts in a shared tree would reach the machine's namespace.
    const std::string base = root.path().string();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=4g") != 0) {
      return "!no private mount namespace here: " + std::string(std::strerror(errno));
    }
    // Created after the tmpfs is mounted, so these folders lie on it and not in the temporary
    // folder beneath.
    fs::create_directories(root.path() / "Applications");
    fs::create_directories(root.path() / "proc");
    // /proc has to be bound into the new root before chroot, since afterwards the machine's own
    // /proc can no longer be reached by path. The chdir moves the working directory inside the new
    // root, which chroot alone does not do.
    if (::mount("tmpfs", (base + "/Applications").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount("/proc", (base + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::chroot(base.c_str()) != 0 || ::chdir("/") != 0) {
      return "!mount or chroot: " + std::string(std::strerror(errno));
    }
    const std::string table = read_whole_file("/proc/self/mounts").value_or("");
    // The answer's first line is the first line of the raw mount table; after it comes one line
    // per disk with mount point, total and available bytes, in the order the facts list them.
    std::string answer = table.substr(0, table.find('\n')) + "\n";
    for (const DiskFacts& disk : platform::read_system_facts().disks) {
      answer += disk.mount_point + " " + std::to_string(disk.total_space) + " " +
                std::to_string(disk.available_space) + "\n";
    }
    return answer;
  });
  ASSERT_TRUE(listed.has_value()) << "the child did not finish";
  if (listed->starts_with("!")) GTEST_SKIP() << listed->substr(1);

  const auto lines = split_lines(*listed);
  ASSERT_FALSE(lines.empty());
  // Shows that the system's own order would be the wrong one, so a correct result below must come
  // from the reordering.
  EXPECT_EQ(parse_mount_table(lines[0]).at(0).mount_point, "/") << "the table itself lists / first";
  std::vector<DiskFacts> disks;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields{std::string(lines[i])};
    DiskFacts disk;
    fields >> disk.mount_point >> disk.total_space >> disk.available_space;
    disks.push_back(disk);
  }
  // Fatal on purpose: it proves that an entry with exactly this mount point exists, so the
  // iterator found next can be dereferenced.
  ASSERT_EQ(volume_holding(disks, "/Applications"), "/Applications") << *listed;
  const auto small = std::find_if(disks.begin(), disks.end(), [](const DiskFacts& disk) {
    return disk.mount_point == "/Applications";
  });
  EXPECT_EQ(small->total_space, kSmall);
  // 524288000 bytes are 500 MiB. The small file system is far below that, while the 4 GiB root
  // would pass, so picking the wrong volume would change the outcome of the check.
  EXPECT_LT(small->available_space, 524288000u)
      << "the installer's free-space check must fail here";
  // Moving inner mounts forward must not drop the root from the list.
  EXPECT_NE(std::find_if(disks.begin(), disks.end(),
                         [](const DiskFacts& disk) { return disk.mount_point == "/"; }),
            disks.end());
}

TEST(OsRelease, VersionValues) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> expected;
  };
  // The key must match in full and stand at the start of the assignment, and a later assignment
  // replaces an earlier one. Backslashes are escapes inside double quotes but plain characters
  // inside single quotes. An empty value counts as no version, the same as an absent key.
  const std::vector<Case> cases = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"single quotes", "VERSION_ID='22.04'\n", "22.04"},
      {"no quotes", "ID=fedora\nVERSION_ID=40\n", "40"},
      {"escapes inside double quotes", "VERSION_ID=\"1\\\"2\\\\3\\$4\"\n", "1\"2\\3$4"},
      {"single quotes keep backslashes", "VERSION_ID='a\\b'\n", "a\\b"},
      {"CRLF line ends", "VERSION_ID=\"9.3\"\r\nID=rocky\r\n", "9.3"},
      {"no line feed at the end", "VERSION_ID=3.19", "3.19"},
      {"the last assignment wins", "VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"a longer key is another key", "VERSION_IDX=7\nVERSION_ID_LIKE=8\n", std::nullopt},
      {"a comment is no assignment", "# VERSION_ID=5\n", std::nullopt},
      {"absent (a rolling release)", "NAME=\"Arch Linux\"\nID=arch\n", std::nullopt},
      {"empty", "VERSION_ID=\"\"\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_release_value(c.text, "VERSION_ID"), c.expected) << c.label;
  }
}

// ---------------------------------------------------------------------------
// The command on this machine, with the bundled profiler stand-in on PATH.

// What the stand-in reports: the firmware's product name, else Linux and the architecture.
std::string expected_standin_model() {
  std::string product = read_file("/sys/class/dmi/id/product_name");
  product = product.substr(0, product.find('\n'));
  // A colon would cut the name short, because the parser keeps just the piece between the first
  // and the second colon. "A:B" has to be expected as "AB".
  std::erase(product, ':');
  // The parser trims the value too, so the expected name must be trimmed to match. A name of
  // nothing but white space becomes empty here and falls through to the architecture.
  product = std::string(trim_white_space(product));
  if (!product.empty()) return product;
  utsname names{};
  ::uname(&names);
  return std::string("Linux-") + names.machine;
}

TEST(GetSystemInfo, DescribesThisMachineThroughTheCommandTable) {
  // May be null when PATH is not set. The text is copied into the new value before the override
  // changes the variable the pointer refers to.
  const char* path = std::getenv("PATH");
  test_support::EnvOverride standins_first(
      "PATH", kStandins.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const auto answer = test_support::call_immediately("get_system_info");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->payload;
  const Json info = Json::parse(answer->payload);

  EXPECT_EQ(keys_of(info),
            (std::vector<std::string>{"hostname", "kernel_version", "os_version", "name",
                                      "total_memory", "used_memory", "total_swap", "used_swap",
                                      "cpus", "cpu_count", "disks", "networks"}));
  EXPECT_EQ(info["name"], expected_standin_model());
  EXPECT_TRUE(info["hostname"].is_string());
  EXPECT_TRUE(info["kernel_version"].is_string());
  // A system without a version, such as a rolling release, must show null here.
  EXPECT_EQ(info["os_version"], os_release_version() ? Json(*os_release_version()) : Json());

  EXPECT_GT(info["total_memory"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["used_memory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(info["used_memory"].get<std::uint64_t>(), info["total_memory"].get<std::uint64_t>());
  EXPECT_LE(info["used_swap"].get<std::uint64_t>(), info["total_swap"].get<std::uint64_t>());

  ASSERT_FALSE(info["cpus"].empty());
  EXPECT_EQ(info["cpu_count"].get<std::size_t>(), info["cpus"].size());
  for (const Json& cpu : info["cpus"]) {
    EXPECT_EQ(keys_of(cpu),
              (std::vector<std::string>{"name", "frequency", "cpu_usage", "vendor_id", "brand"}));
    // rfind with position 0 can match just at the start, so this tests for the prefix "cpu".
    EXPECT_EQ(cpu["name"].get<std::string>().rfind("cpu", 0), 0u);
    EXPECT_GE(cpu["cpu_usage"].get<double>(), 0.0);
    EXPECT_LE(cpu["cpu_usage"].get<double>(), 100.0);
  }

  // The volume holding "/" is listed, and pseudo file systems are not.
  bool root_found = false;
  for (const Json& disk : info["disks"]) {
    EXPECT_EQ(keys_of(disk),
              (std::vector<std::string>{"kind", "name", "file_system", "mount_point", "total_space",
                                        "available_space", "is_removable"}));
    // File systems without a size of their own must have been left out of the list.
    EXPECT_GT(disk["total_space"].get<std::uint64_t>(), 0u);
    EXPECT_LE(disk["available_space"].get<std::uint64_t>(),
              disk["total_space"].get<std::uint64_t>());
    // Either a plain name such as "SSD" or an object of the form {"Unknown": n}.
    EXPECT_TRUE(disk["kind"].is_string() || disk["kind"].contains("Unknown"));
    for (const char* pseudo : {"proc", "sysfs", "devpts", "cgroup", "cgroup2"}) {
      EXPECT_NE(disk["file_system"], pseudo);
    }
    root_found = root_found || disk["mount_point"] == "/";
  }
  EXPECT_TRUE(root_found);

  bool loopback_found = false;
  for (const Json& network : info["networks"]) {
    ASSERT_EQ(network["mac_address"].size(), 6u);
    // The record is taken once, with no earlier reading to compare with, so the figure for traffic
    // since the last reading is 0; the totals are separate keys.
    EXPECT_EQ(network["received"], 0);
    if (network["interface_name"] == "lo") {
      loopback_found = true;
      // The loopback interface has no hardware address, and the record must still list it, with
      // six zero octets.
      EXPECT_EQ(network["mac_address_str"], "00:00:00:00:00:00");
    }
  }
  EXPECT_TRUE(loopback_found);
}

}  // namespace
}  // namespace installer
