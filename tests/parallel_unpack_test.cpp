// The installation with archivers side by side, one per core: what it
// installs is what one archiver unpacks from the same package, file by file,
// and a part that fails leaves both folders as they were.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "services/install.hpp"
#include "services/process.hpp"
#include "support/files.hpp"
#include "support/real_archiver.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::read_file;
using test_support::write_file;

const std::string kBundle(kProductBundle);

// Every path below `root` as what it is: a folder or file with its mode, a
// file's bytes, a link's target.
using Tree = std::map<std::string, std::string>;

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so a
// plain file gives "0644".
std::string mode_of(const struct stat& info) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return octal;
}

// Keys are relative to the root, so the same bundle unpacked in two places gives equal trees. The
// iterator does not enter links to folders, so what lies behind one is listed only at its real
// place. A missing root gives an empty tree.
Tree tree_of(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat info {};
    // lstat describes the link itself, so one whose target is missing is still recorded.
    if (::lstat(entry->path().c_str(), &info) != 0) continue;
    const std::string path = fs::relative(entry->path(), root).string();
    if (S_ISDIR(info.st_mode)) {
      tree[path] = "folder " + mode_of(info);
    } else if (S_ISLNK(info.st_mode)) {
      tree[path] = "link -> " + fs::read_symlink(entry->path()).string();
    } else {
      const std::string content = read_file(entry->path());
      // Size and hash stand for the bytes, which keeps a failed comparison readable. std::hash
      // need only agree within one run of the program, and both trees are made in the same run.
      tree[path] = "file " + mode_of(info) + " " + std::to_string(content.size()) + ":" +
                   std::to_string(std::hash<std::string>{}(content));
    }
  }
  return tree;
}

// Writes a package's bundle below a folder.
class Stage {
 public:
  explicit Stage(fs::path root) : root_(std::move(root)) {}

  // `size` bytes of text that tells files apart and deflates like text.
  void file(const std::string& path, std::size_t size, unsigned mode = 0644) {
    std::string content(size, ' ');
    for (char& c : content) c = static_cast<char>('a' + random_() % 20);
    write_file(root_ / kBundle / path, content, fs::perms(mode));
  }
  // The mode is set in a step of its own, as create_directories leaves it to the umask. It reaches
  // only the last folder: for "Contents/Private/Nothing/Here", the folder "Nothing" keeps the
  // default.
  void folder(const std::string& path, unsigned mode = 0755) {
    fs::create_directories(root_ / kBundle / path);
    fs::permissions(root_ / kBundle / path, fs::perms(mode));
  }
  // The target is stored as given. It is read from the link's own folder and need not exist.
  void link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / kBundle / path).parent_path());
    fs::create_symlink(target, root_ / kBundle / path);
  }

 private:
  fs::path root_;
  // The fixed seed gives the same bytes on every run. The engine carries on from file to file, so
  // files of equal size still differ.
  std::mt19937 random_{7};
};

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct Package {
  const char* name;
  std::function<void(Stage&)> make;
  bool split;  // whether a list file can name every entry
};

// The left-out test takes the first package by its index and makes it without folder entries. That
// one must therefore stay free of links and empty folders and keep enough data to be split.
const Package kPackages[] = {
    {"many small files",
     [](Stage& stage) {
       // Twenty files in each of 40 folders, no two of the same size: item 41 lands in set-1 with
       // 12288 + 41 = 12329 bytes.
       for (int i = 0; i < 800; ++i)
         stage.file(
             "Contents/Resources/set-" + std::to_string(i % 40) + "/item-" + std::to_string(i),
             12 * kKiB + static_cast<std::size_t>(i));
     },
     true},
    {"one huge file",
     [](Stage& stage) {
       // Nearly all the bytes sit in one entry, so the work cannot be shared out evenly, yet more
       // than one run is still expected.
       stage.file("Contents/MacOS/product", 4 * kKiB, 0755);
       stage.file("Contents/Resources/huge.bin", 40 * kMiB);
       stage.file("Contents/Info.plist", 2 * kKiB);
     },
     true},
    {"deep and empty folders with their modes",
     [](Stage& stage) {
       std::string deep = "Contents/Resources";
       // Files go in at levels 0, 8, 16, 24 and 32. The folders between hold only the next folder,
       // and nothing below level 32 is made.
       for (int level = 0; level < 40; ++level) {
         deep += "/level-" + std::to_string(level);
         if (level % 8 == 0) stage.file(deep + "/at-" + std::to_string(level), 2 * kMiB, 0640);
       }
       stage.folder("Contents/Empty");
       stage.folder("Contents/Private", 0700);
       stage.file("Contents/Private/secret", 3 * kMiB, 0600);
       stage.folder("Contents/Private/Nothing/Here", 0750);
       stage.file("Contents/MacOS/product", 2 * kMiB, 0755);
     },
     true},
    {"links",
     [](Stage& stage) {
       stage.file("Contents/Frameworks/Kit.framework/Versions/A/Kit", 6 * kMiB, 0755);
       stage.file("Contents/Frameworks/Kit.framework/Versions/A/Resources/data", 5 * kMiB);
       // Kit is reached through two links: it points to Versions/Current/Kit, and Current points
       // to A. Further down, one link leads to a folder through Contents and one leads nowhere.
       stage.link("Contents/Frameworks/Kit.framework/Versions/Current", "A");
       stage.link("Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit");
       stage.link("Contents/Frameworks/Kit.framework/Resources", "Versions/Current/Resources");
       stage.link("Contents/Library", "Frameworks/Kit.framework");
       stage.link("Contents/MacOS/nowhere", "missing/file");
       stage.file("Contents/MacOS/product", kMiB, 0755);
     },
     true},
    {"names with wildcards, blanks and other scripts",
     [](Stage& stage) {
       // The first names come in pairs: "star*x" taken as a pattern would also match "star-x", and
       // likewise "q?x" with "qax" and "br[ab]x" with "brax".
       for (const char* name : {"star*x", "star-x", "q?x", "qax", "br[ab]x", "brax", "sp ace",
                                " lead", "ünï日本", "back\\slash", "\"quoted\"", "@at", "-dash",
                                "per%cent", "semi;colon", "tab\xc2\xa0nb"})
         stage.file(std::string("Contents/Resources/") + name, 2 * kMiB);
       stage.folder("Contents/Resources/fold*er [1]");
       stage.file("Contents/Resources/fold*er [1]/in ?", 2 * kMiB);
     },
     true},
    {"a name that ends in a blank",
     [](Stage& stage) {
       // The two names differ only in the final blank, so a reader that trims names would take
       // them for the same entry. One archiver is expected here.
       stage.file("Contents/Resources/trailing ", 6 * kMiB);
       stage.file("Contents/Resources/trailing", 6 * kMiB);
     },
     false},
};

// Gives each test a temporary folder with an existing system folder and a user folder that is not
// there yet. A test makes a zip with make_package, takes the expected tree from
// unpacked_by_one_archiver, then calls install, which leaves the printed text in printed_ for
// args_lines to count.
class ParallelUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(archiver_dir_.empty()) << "7z is not on the search path";
    fs::create_directories(system_);
  }

  // With a folder entry for every folder, as packaging tools make them, or
  // with files only, whose folders the archiver makes as it goes.
  std::string make_package(const Package& package, bool folder_entries = true) {
    const fs::path stage_root = root_ / "stage";
    // One test makes several packages in turn, and files left from the last one would end up in
    // this one.
    fs::remove_all(stage_root);
    Stage stage(stage_root);
    package.make(stage);
    const std::string zip = (root_ / "package.zip").string();
    // 7z adds to an archive that already exists, so the previous package's entries would stay in
    // it.
    fs::remove(zip);
    // The paths reach the shell as $1 to $3, so they need no quoting of their own. Changing into
    // the stage first makes entry names begin with the bundle. Zero-terminated names carry blanks
    // through xargs, and if it starts 7z more than once, each run adds to the same zip.
    const std::string command = folder_entries ? "cd \"$1\" && 7z a -tzip -mx1 \"$2\" \"$3\""
                                               : "cd \"$1\" && find \"$3\" -type f -print0 |"
                                                 " xargs -0 7z a -tzip -mx1 \"$2\"";
    auto made = run_process("sh", {"-c", command, "sh", stage_root.string(), zip, kBundle},
                            ProcessStreams::capture);
    // An ASSERT cannot be used here, as it needs a function that returns void.
    EXPECT_TRUE(made && made.value().succeeded()) << (made ? made.value().output : made.error());
    fs::remove_all(stage_root);
    return zip;
  }

  // The bundle as one `7z x` of the whole package unpacks it.
  Tree unpacked_by_one_archiver(const std::string& zip) {
    const fs::path out = root_ / "reference";
    fs::remove_all(out);
    auto ran = run_process("7z", {"x", "-y", zip, "-o" + out.string()}, ProcessStreams::capture);
    EXPECT_TRUE(ran && ran.value().succeeded());
    Tree tree = tree_of(out / kBundle);
    fs::remove_all(out);
    return tree;
  }

  Result<std::string> install(const std::string& zip, const std::string& archiver_dir) {
    testing::internal::CaptureStdout();
    auto result = install_package(zip, {system_, user_}, archiver_dir, "7z");
    printed_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // The tests take each "args [" in the printed text as one archiver run.
  int args_lines() const {
    int count = 0;
    for (std::size_t at = printed_.find("args ["); at != std::string::npos;
         at = printed_.find("args [", at + 1))
      ++count;
    return count;
  }

  // Members are initialised in the order they are declared: root_ needs temp_, system_ and user_
  // need root_, and bundle_ needs system_.
  test_support::TempFolder temp_{"parallel_unpack_test"};
  const fs::path root_ = temp_.path();
  const fs::path system_ = root_ / "Applications";
  const fs::path user_ = root_ / "home/Applications";
  const fs::path bundle_ = system_ / kBundle;
  const std::string archiver_dir_ = test_support::real_archiver_dir();
  // hardware_concurrency may return 0 when the count is unknown, which is treated here as one
  // core.
  const bool several_cores_ = std::thread::hardware_concurrency() > 1;
  std::string printed_;
};

// The system folder is not emptied between packages, so from the second on, each installation
// replaces the bundle before it. Equal trees then also show that nothing of the earlier bundle
// remains.
TEST_F(ParallelUnpack, InstallsWhatOneArchiverUnpacksFileByFile) {
  for (const Package& package : kPackages) {
    const std::string zip = make_package(package);
    const Tree expected = unpacked_by_one_archiver(zip);
    const auto installed = install(zip, archiver_dir_);
    ASSERT_TRUE(installed.ok()) << package.name << ": " << installed.error();
    EXPECT_EQ(installed.value(), bundle_.string());
    EXPECT_EQ(tree_of(bundle_), expected) << package.name;
    EXPECT_EQ(names_in(system_), std::vector<std::string>{kBundle}) << package.name;
    // Side by side (then one more run for the folders), or one archiver.
    if (!package.split || !several_cores_) {
      EXPECT_EQ(args_lines(), 1) << package.name << "\n" << printed_;
    } else {
      EXPECT_GE(args_lines(), 2) << package.name << "\n" << printed_;
    }
    // An entry missed by the side-by-side runs and unpacked afterwards would still give the right
    // tree, so only the printed text shows that none was missed.
    EXPECT_EQ(printed_.find("left out"), std::string::npos) << package.name << "\n" << printed_;
  }
}

// The bytes of `file` with the first occurrence of `marker` changed.
void damage(const std::string& file, const std::string& marker) {
  std::string bytes = read_file(file);
  const auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The XOR surely changes the byte and keeps the file's length: 'D', 0x44, becomes 0x11.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  write_file(file, bytes);
}

TEST_F(ParallelUnpack, ADamagedEntryInOnePartLeavesBothFoldersAsTheyWere) {
  if (!several_cores_) GTEST_SKIP() << "one core: one archiver";
  const fs::path stage_root = root_ / "stage";
  Stage stage(stage_root);
  for (int i = 0; i < 8; ++i) stage.file("Contents/Resources/part-" + std::to_string(i), 3 * kMiB);
  write_file(stage_root / kBundle / "Contents/Resources/damaged",
             "DAMAGE-ME" + std::string(kMiB, 'd'));
  const std::string zip = (root_ / "package.zip").string();
  // With -mx0 the entries are stored uncompressed, so the marker stands in the zip as written and
  // can be found. The other files hold only lowercase letters, so the change hits this entry's
  // data and its checksum no longer matches.
  auto made = run_process(
      "sh",
      {"-c", "cd \"$1\" && 7z a -tzip -mx0 \"$2\" \"$3\"", "sh", stage_root.string(), zip, kBundle},
      ProcessStreams::capture);
  ASSERT_TRUE(made && made.value().succeeded());
  damage(zip, "DAMAGE-ME");

  // An earlier installation, with an empty folder as well as a file, has to survive the failed one
  // unchanged.
  write_file(bundle_ / "Contents/MacOS/product", "earlier");
  fs::create_directories(bundle_ / "Contents/Empty");
  const Tree earlier = tree_of(bundle_);

  const auto installed = install(zip, archiver_dir_);
  ASSERT_FALSE(installed.ok());
  // The part that met the damaged entry speaks for each attempt.
  EXPECT_EQ(installed.error().rfind("Applications: code: 2, stdout: ", 0), 0u) << installed.error();
  EXPECT_NE(installed.error().find(",\n code: 2, stdout: "), std::string::npos);
  EXPECT_NE(installed.error().find("CRC Failed"), std::string::npos) << installed.error();
  // Two attempts, one for each folder, with at least two archivers each.
  EXPECT_GE(args_lines(), 4) << printed_;
  EXPECT_EQ(tree_of(bundle_), earlier);
  EXPECT_EQ(names_in(system_), std::vector<std::string>{kBundle});
  EXPECT_FALSE(fs::exists(user_));
  // Every archiver has ended: no child of this process is left.
  const std::string children =
      read_file("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  EXPECT_EQ(children.find_first_not_of(' '), std::string::npos) << children;
}

TEST_F(ParallelUnpack, AnEntryTheArchiversLeftOutIsUnpackedAgainByOne) {
  if (!several_cores_) GTEST_SKIP() << "one core: one archiver";
  // An archiver that misreads the first name of each list, as one reading a
  // name differently than it listed it would: that entry matches nothing,
  // and the archiver still succeeds. The package lists no folder, so no run
  // for the folders picks those entries up.
  const fs::path bin = root_ / "bin";
  // The script finds the list file in each -i@ argument and adds "-misread" to its first line,
  // then runs the real 7z with the arguments unchanged. Calls without a list pass straight
  // through.
  test_support::write_program(bin / "7z",
                              "for a in \"$@\"; do case $a in -i@*) list=${a#-i@};"
                              " sed -i '1s/$/-misread/' \"$list\";; esac; done\n"
                              "exec '" +
                                  archiver_dir_ + "/7z' \"$@\"\n");
  const std::string zip = make_package(kPackages[0], false);
  // The reference uses the 7z on the search path; only install is pointed at the script's folder.
  const Tree expected = unpacked_by_one_archiver(zip);
  const auto installed = install(zip, bin.string());
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The tree alone could not tell a repaired installation from one where no entry was missed.
  EXPECT_NE(printed_.find("left out"), std::string::npos) << printed_;
  EXPECT_EQ(tree_of(bundle_), expected);
  EXPECT_EQ(names_in(system_), std::vector<std::string>{kBundle});
}

}  // namespace
}  // namespace installer
