/*
 * Checks how a package's entries are divided into lists that several archivers can unpack side by
 * side. Entry lists are built by hand and given to plan_unpack together with an upper limit of
 * archivers, and nothing is really unpacked. The plan comes back as parts, which hold the plain
 * files, and a rest, which holds folders and links. expect_disjoint_cover proves that no path is
 * lost or doubled, and loads_of turns parts into byte totals for the balance checks. A plan with
 * no parts means that the package stays whole for one archiver.
 */
#include "services/unpack_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace installer {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Named {
  const char* path;
  bool listable;
};

// What the archiver reads back from a list file exactly, with wildcards off.
const Named kNames[] = {
    {"B.app/star*x", true},        {"B.app/q?x", true},
    {"B.app/br[ab]x", true},       {"B.app/sp ace/ lead", true},
    {"B.app/ünï日本", true},       {"B.app/back\\slash \"quoted\" @at -dash", true},
    {"B.app/trail\xc2\xa0", true},  // a no-break space is not trimmed
    {"B.app/trail ", false},       {"B.app/line\nbreak", false},
    {"B.app/carriage\r", false},   {"B.app/tab\tinside", false},
    {"B.app/\xff\xfe", false},     {"B.app//twice", false},
    {"B.app/./here", false},       {"", false},
};

// Spaces inside a name or at the start of a component pass, while a plain space at the very end is
// refused. Bytes that are not UTF-8, control characters, doubled slashes, a "." component and the
// empty path are refused too.
TEST(UnpackPlan, AListFileNamesWhatTheArchiverReadsBackExactly) {
  for (const Named& name : kNames) EXPECT_EQ(listable(name.path), name.listable) << name.path;
}

// Totals are keyed by the first path of each part, which identifies it because no path may occur
// in two parts.
std::map<std::string, std::uint64_t> loads_of(const UnpackPlan& plan,
                                              const std::vector<PackageEntry>& entries) {
  std::map<std::string, std::uint64_t> sizes;
  // Sizes add up, so a path that occurs twice counts with both its entries. Folders and links are
  // left out, and one that strayed into a part makes the at() below throw.
  for (const auto& entry : entries)
    if (!entry.folder && !entry.link) sizes[entry.path] += entry.size;
  std::map<std::string, std::uint64_t> loads;
  for (const auto& part : plan.parts) {
    std::uint64_t load = 0;
    for (const auto& path : part) load += sizes.at(path);
    loads[part.front()] = load;
  }
  return loads;
}

// Every plain file exactly once among the parts, the folders and links after them.
void expect_disjoint_cover(const UnpackPlan& plan, const std::vector<PackageEntry>& entries) {
  std::map<std::string, int> listed;
  for (const auto& part : plan.parts) {
    EXPECT_FALSE(part.empty());
    for (const auto& path : part) ++listed[path];
  }
  std::map<std::string, int> expected;
  std::vector<std::string> after;
  for (const auto& entry : entries) {
    if (entry.folder || entry.link) {
      after.push_back(entry.path);
    } else {
      // Assigned rather than counted up: a path held twice by the archive must still be listed
      // once.
      expected[entry.path] = 1;
    }
  }
  EXPECT_EQ(listed, expected);
  // The rest has to come back sorted by path, whatever order the entries had.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(plan.rest, after);
}

TEST(UnpackPlan, ManyFilesShareTheArchiversEvenly) {
  std::vector<PackageEntry> entries{{"B.app", 0, true},
                                    {"B.app/Contents", 0, true},
                                    {"B.app/Contents/Current", 1, false, true},
                                    {"B.app/Contents/Kit", 11, false, true}};
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"B.app/Contents/file-" + std::to_string(i), (1 + i % 7) * kMiB / 3, false});
  }
  for (unsigned archivers : {2u, 3u, 8u}) {
    const UnpackPlan plan = plan_unpack(entries, archivers);
    // Must stop the test on failure: without parts the list of loads is empty, and the iterators
    // dereferenced below would point at nothing.
    ASSERT_EQ(plan.parts.size(), archivers);
    expect_disjoint_cover(plan, entries);
    std::vector<std::uint64_t> loads;
    for (const auto& [first, load] : loads_of(plan, entries)) loads.push_back(load);
    const auto [least, most] = std::minmax_element(loads.begin(), loads.end());
    // No part more than the largest file above another.
    EXPECT_LE(*most - *least, 7 * kMiB / 3) << archivers << " archivers";
  }
}

TEST(UnpackPlan, AFileLargerThanAShareIsAPartOfItsOwn) {
  std::vector<PackageEntry> entries{{"B.app", 0, true}, {"B.app/huge", 900 * kMiB, false}};
  for (int i = 0; i < 50; ++i) entries.push_back({"B.app/small-" + std::to_string(i), kMiB, false});
  // The files total 950 MiB, so an even share is 237.5 MiB and the 900 MiB file exceeds it alone.
  // The 50 small ones must all go to the other three parts.
  const UnpackPlan plan = plan_unpack(entries, 4);
  ASSERT_EQ(plan.parts.size(), 4u);
  expect_disjoint_cover(plan, entries);
  const auto huge = std::find_if(plan.parts.begin(), plan.parts.end(), [](const auto& part) {
    return std::find(part.begin(), part.end(), "B.app/huge") != part.end();
  });
  ASSERT_NE(huge, plan.parts.end());
  EXPECT_EQ(huge->size(), 1u);
}

TEST(UnpackPlan, APathTheArchiveHoldsTwiceStaysInOnePart) {
  // The archiver unpacks both in the package's order; in two parts they would race.
  std::vector<PackageEntry> entries{{"B.app/twice", 10 * kMiB, false},
                                    {"B.app/other", 10 * kMiB, false},
                                    {"B.app/twice", 10 * kMiB, false}};
  const UnpackPlan plan = plan_unpack(entries, 2);
  ASSERT_EQ(plan.parts.size(), 2u);
  expect_disjoint_cover(plan, entries);
  // Two distinct paths in two parts leave one path each, so this part weighs 10 + 10 MiB.
  EXPECT_EQ(loads_of(plan, entries).at("B.app/twice"), 20 * kMiB);
}

struct Unsplit {
  const char* why;
  std::vector<PackageEntry> entries;
  unsigned archivers;
};

TEST(UnpackPlan, OneArchiverUnpacksWhatIsNotWorthSplittingOrCannotBeListed) {
  // The tiny package totals one byte less than two archivers' worth. The unlistable names sit in
  // packages that are otherwise big enough to split, and even a folder's name is enough to prevent
  // it.
  const std::vector<Unsplit> cases{
      {"one core", {{"B.app/a", 64 * kMiB, false}, {"B.app/b", 64 * kMiB, false}}, 1},
      {"one file", {{"B.app", 0, true}, {"B.app/a", 512 * kMiB, false}}, 8},
      {"a tiny package",
       {{"B.app/a", kBytesPerArchiver - 1, false}, {"B.app/b", kBytesPerArchiver, false}},
       8},
      {"a name a list file cannot hold",
       {{"B.app/a", 64 * kMiB, false}, {"B.app/b ", 64 * kMiB, false}},
       8},
      {"a folder a list file cannot hold",
       {{"B.app/a", 64 * kMiB, false}, {"B.app/b", 64 * kMiB, false}, {"B.app/d\n", 0, true}},
       8},
  };
  for (const Unsplit& unsplit : cases) {
    const UnpackPlan plan = plan_unpack(unsplit.entries, unsplit.archivers);
    EXPECT_TRUE(plan.parts.empty()) << unsplit.why;
  }
}

TEST(UnpackPlan, NoMoreArchiversThanTheSizeCalls) {
  std::vector<PackageEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({"B.app/f-" + std::to_string(i), kBytesPerArchiver / 8, false});
  // Forty files of an eighth each make five archivers' worth, so three of the eight allowed stay
  // unused.
  EXPECT_EQ(plan_unpack(entries, 8).parts.size(), 5u);
}

}  // namespace
}  // namespace installer
