/*
 * Checks how AppFolder clears up after an interrupted installation and how it swaps a staged
 * bundle into place. Each case builds a folder from nothing, makes one call and compares the
 * result with an expected state. The state is a map from each name in the folder to its product's
 * content, so a leftover that should have gone shows up as an extra key. The swap takes its
 * exchange function as a parameter, which lets the tests bring about the fallback and the failure
 * on demand.
 */
#include "services/app_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "platform/files.hpp"
#include "services/install.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const std::string kBundle = kProductBundle;
// These names must equal the ones AppFolder uses, because recovery knows leftovers by name alone.
// They are built from kBundle, which therefore has to be defined above them.
const std::string kStaging = "." + kBundle + ".installing";
const std::string kEarlier = "." + kBundle + ".earlier";
const std::string kRemoving = "." + kBundle + ".removing";

// What each name in the folder holds: its product file's content, or "?" for
// a name without one.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> state;
  std::error_code error;
  // A folder that cannot be opened sets the error and gives an empty map, the same as an empty
  // folder; a test that cares about the difference has to check for the folder itself.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path product = entry->path() / "Contents/MacOS/product";
    state[entry->path().filename().string()] = fs::exists(product) ? read_file(product) : "?";
  }
  return state;
}

void put_copy(const fs::path& where, const std::string& product) {
  write_file(where / "Contents/MacOS/product", product);
  write_file(where / "Contents/Info.plist", "<plist/>");
}

class AppFolderTest : public ::testing::Test {
 protected:
  test_support::TempFolder temp_{"app_folder_test"};
  // Built from temp_, so it must stay declared after it. The fixture only names the folder; each
  // test creates it.
  const fs::path folder_ = temp_.path() / "Applications";
};

TEST_F(AppFolderTest, RecoveryPutsACompleteEarlierCopyBackAndClearsEveryOtherLeftover) {
  // An earlier copy goes back only when the bundle's name is free: even a half-unpacked bundle
  // keeps its place, and the earlier copy is cleared. The copy without a number wins over numbered
  // ones. A numbered name counts as the installer's only if digits alone follow the dash, so
  // "-4242" is handled while "-" and "-12a" are left untouched.
  const struct {
    const char* name;
    // A partial copy written as "" here reads back as "?" in the state after, since it has a
    // folder but no product file.
    std::map<std::string, std::string> before;  // name -> product ("" for a partial copy)
    std::map<std::string, std::string> after;
    bool restored;
  } cases[] = {
      {"nothing left", {{kBundle, "current"}}, {{kBundle, "current"}}, false},
      {"unpacking died", {{kBundle, "current"}, {kStaging, ""}}, {{kBundle, "current"}}, false},
      {"died after the swap, before the earlier copy went",
       {{kBundle, "new"}, {kEarlier, "earlier"}},
       {{kBundle, "new"}},
       false},
      {"died between the two renames",
       {{kEarlier, "earlier"}, {kStaging, "new"}},
       {{kBundle, "earlier"}},
       true},
      {"died while a copy was taken apart", {{kRemoving, ""}}, {}, false},
      {"a copy taken apart after a swap",
       {{kBundle, "new"}, {kRemoving, ""}},
       {{kBundle, "new"}},
       false},
      {"an earlier installer died while unpacking",
       {{kBundle, ""}, {kEarlier + "-4242", "earlier"}},
       {{kBundle, "?"}},
       false},
      {"an earlier installer died before unpacking",
       {{kEarlier + "-4242", "earlier"}},
       {{kBundle, "earlier"}},
       true},
      {"copies of several runs",
       {{kEarlier, "earlier"}, {kEarlier + "-17", "older"}, {kEarlier + "-18", "oldest"}},
       {{kBundle, "earlier"}},
       true},
      {"names that are not the installer's",
       {{kBundle, "current"},
        {kEarlier + "-", "x"},
        {kEarlier + "-12a", "x"},
        {"Other.app", "x"},
        {"." + kBundle, "x"}},
       {{kBundle, "current"},
        {kEarlier + "-", "x"},
        {kEarlier + "-12a", "x"},
        {"Other.app", "x"},
        {"." + kBundle, "x"}},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& [name, product] : c.before) {
      if (product.empty()) {
        write_file(folder_ / name / "Contents/Resources/half", "half");  // no product yet
      } else {
        put_copy(folder_ / name, product);
      }
    }
    testing::internal::CaptureStdout();
    AppFolder(folder_.string()).recover();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(folder_state(folder_), c.after) << c.name;
    // Output is compared whole, so a recovery that restores nothing must also print nothing.
    EXPECT_EQ(printed,
              c.restored ? "put back applications \"" + (folder_ / kBundle).string() + "\"\n" : "")
        << c.name;
  }

  // Recovery must neither fail on a missing folder nor create it.
  fs::remove_all(folder_);
  AppFolder(folder_.string()).recover();
  EXPECT_FALSE(fs::exists(folder_)) << "a missing folder stays missing";
}

// EINVAL stands for a system without the exchange and leads to two renames; EBUSY below is a real
// refusal and must be reported, with no second attempt by renaming.
int cannot_exchange(const char*, const char*) { return EINVAL; }
int busy(const char*, const char*) { return EBUSY; }

TEST_F(AppFolderTest, TheStagedBundleTakesTheBundlesPlaceInOneStep) {
  const struct {
    const char* name;
    ExchangePaths exchange;
    bool earlier_copy;
    std::string error;  // "" for success
  } cases[] = {
      {"exchange", platform::exchange_paths, true, ""},
      {"no earlier copy", platform::exchange_paths, false, ""},
      {"a system that cannot exchange: two renames", cannot_exchange, true, ""},
      {"an exchange the system refuses", busy, true, os_error_text(EBUSY)},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    const AppFolder place(folder_.string(), c.exchange);
    if (c.earlier_copy) put_copy(place.bundle(), "earlier");
    // The staged bundle lies one level down, inside the staging folder and under its final name.
    put_copy(fs::path(place.staging()) / kBundle, "new");

    testing::internal::CaptureStdout();
    const Status placed = place.put_staged_in_place();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(placed.ok()) << c.name << ": " << placed.error();
      // The single key proves that the staging folder and the earlier copy are both gone.
      EXPECT_EQ(folder_state(folder_), (std::map<std::string, std::string>{{kBundle, "new"}}))
          << c.name;
    } else {
      ASSERT_FALSE(placed.ok()) << c.name;
      EXPECT_EQ(placed.error(), c.error) << c.name;
      // After a refusal the installed bundle must still be the old one, whole and under its own
      // name.
      EXPECT_EQ(read_file(fs::path(place.bundle()) / "Contents/MacOS/product"), "earlier")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace installer
