/*
 * Checks that verify_file compares a file's SHA-512 with an expected Base64 digest and answers
 * false, without hanging, for what it cannot read. Each test writes its files into a temporary
 * folder and passes a path, a digest and a WrittenDigests. The fixture's shared one stays empty,
 * which forces the content to be hashed, while one test fills its own to find out when a noted
 * digest may stand in for reading. The last test takes the same check through the command
 * dispatcher and looks at the answers a caller receives.
 */
#include "services/verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "services/process.hpp"
#include "services/written_digests.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;

// Published SHA-512 test vectors (FIPS 180-4 examples), in Base64.
constexpr const char* kEmptyDigest =
    "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";
constexpr const char* kAbcDigest =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
// The same 64 bytes as kAbcDigest, written as 128 hexadecimal digits, so only the encoding
// differs.
constexpr const char* kAbcHexDigest =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// The input needs a '+' or '/' for the result to differ from it; kAbcDigest has both.
std::string url_safe(std::string digest) {
  std::replace(digest.begin(), digest.end(), '+', '-');
  std::replace(digest.begin(), digest.end(), '/', '_');
  return digest;
}

class VerifyTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string file = (temp_.path() / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. An existing file of that name is truncated, so loops can
    // reuse one name.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // The reference digest from tools that share no code with ours.
  static std::string reference_digest(const std::string& file) {
    // The path travels as the argument $1 and is not pasted into the script, so the shell does not
    // interpret its characters. The second "sh" only fills $0. With -w0 the output has no line
    // breaks and can be compared as it is.
    auto outcome =
        run_process("sh", {"-c", "openssl dgst -sha512 -binary \"$1\" | base64 -w0", "sh", file},
                    ProcessStreams::capture);
    // A pipeline reports the status of its last command, so a failing openssl is not seen here.
    // The caller's check of the digest's length catches that.
    if (!outcome || !outcome.value().succeeded()) return "reference tool failed";
    return outcome.value().output;
  }

  test_support::TempFolder temp_{"verify_test"};
  // No download has noted anything: every check reads the file.
  const WrittenDigests none_written_;
};

struct DigestCase {
  const char* name;
  std::string content;
  std::string sha512;
  bool expected;
};

TEST_F(VerifyTest, ComparesTheBase64DigestExactly) {
  // A digest of 64 bytes encodes to 86 letters and two '=' signs, which is why cutting at 86
  // removes just the padding. Several rows would pass if the digest were decoded leniently or
  // compared without regard to case, and the empty digest must not count as "nothing to check".
  const DigestCase cases[] = {
      {"empty file, its digest", "", kEmptyDigest, true},
      {"empty file, another digest", "", kAbcDigest, false},
      {"abc, its digest", "abc", kAbcDigest, true},
      {"abc, one byte longer", "abcd", kAbcDigest, false},
      {"abc, hexadecimal digest", "abc", kAbcHexDigest, false},
      {"abc, without padding", "abc", std::string(kAbcDigest).substr(0, 86), false},
      {"abc, URL-safe alphabet", "abc", url_safe(kAbcDigest), false},
      {"abc, leading space", "abc", std::string(" ") + kAbcDigest, false},
      {"abc, trailing line feed", "abc", std::string(kAbcDigest) + "\n", false},
      {"empty file, first letter in upper case", "", "Z" + std::string(kEmptyDigest).substr(1),
       false},
      {"empty file, empty digest", "", "", false},
  };
  for (const auto& c : cases) {
    const std::string file = write("content", c.content);
    EXPECT_EQ(verify_file(file, c.sha512, none_written_), c.expected) << c.name;
  }
}

TEST_F(VerifyTest, HashesEveryByteOfAFileLargerThanOneRead) {
  // Three reads' worth and a partial one: a reader that drops a block or the tail fails here.
  std::string content((3 << 20) + 17, '\0');
  // The fixed seed gives the same content in every run, so a failure can be repeated.
  std::mt19937 bytes(2024);
  for (char& byte : content) byte = static_cast<char>(bytes());
  const std::string file = write("large", content);
  const std::string digest = reference_digest(file);
  // Base64 turns each started group of 3 bytes into 4 characters: 64 bytes make 22 groups, hence
  // 88. An error text or empty output from the tools stops the test here.
  ASSERT_EQ(digest.size(), 88u) << digest;
  EXPECT_TRUE(verify_file(file, digest, none_written_));

  // The first byte, the first byte after 1 MiB, and the last one at 3145744, which lies in the
  // partial block.
  for (std::size_t position : {std::size_t{0}, std::size_t{1} << 20, content.size() - 1}) {
    std::string changed = content;
    // Flipping the lowest bit guarantees a different byte while the size stays the same.
    changed[position] = static_cast<char>(changed[position] ^ 1);
    EXPECT_FALSE(verify_file(write("changed", changed), digest, none_written_))
        << "byte " << position;
  }
}

TEST_F(VerifyTest, ARememberedDigestServesOnlyTheFileStateItWasNotedFor) {
  // The note is deliberately false (the digest of "" for a file holding "abc"),
  // so every check shows whether the note or the file's content answered.
  const auto identity_of = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return FileIdentity::of(info);
  };
  // Sets access and modification time to a whole second. The system moves the change time to the
  // present as a side effect, and no call can set that one back.
  const auto set_modified = [](const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  unsigned char empty_sha512[SHA512_DIGEST_LENGTH];
  SHA512(nullptr, 0, empty_sha512);
  // The note holds the raw 64 bytes, whereas verify_file takes Base64. The length is given
  // explicitly because a raw digest may contain zero bytes.
  const std::string empty_raw(reinterpret_cast<const char*>(empty_sha512), sizeof empty_sha512);
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    // Also the expected result: the file is never empty in these cases, so hashing its content
    // cannot match kEmptyDigest, and true can come only from the note.
    bool note_answers;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"rewritten, same size, another time",
       [&](const std::string& path) {
         std::ofstream(path, std::ios::binary) << "abd";
         set_modified(path, 1700000000);
       },
       false},
      {"same content, another time",
       [&](const std::string& path) { set_modified(path, 1600000000); }, false},
      {"rewritten, same size, the noted time put back",
       [&](const std::string& path) {
         // Taken before the rewrite, while the file is still in the state that was noted.
         const FileIdentity noted = identity_of(path);
         std::ofstream(path, std::ios::binary) << "abd";
         // The change time comes from a coarse clock: put the time back until
         // that clock has moved on, as it would between two writes anyway.
         do set_modified(path, 1650000000);
         while (identity_of(path).changed.tv_sec == noted.changed.tv_sec &&
                identity_of(path).changed.tv_nsec == noted.changed.tv_nsec);
       },
       false},
      {"grown by a byte, time put back",
       [&](const std::string& path) {
         // The file grows from 3 to 4 bytes, so its size gives it away although the modification
         // time is the noted one.
         std::ofstream(path, std::ios::binary | std::ios::app) << "!";
         set_modified(path, 1650000000);
       },
       false},
      {"replaced by another file of the same content and time",
       [&](const std::string& path) {
         // Both files exist at once, so the new one has its own inode. After the rename, path,
         // content, size and modification time are as noted, yet it is another file.
         const std::string other = path + ".new";
         std::ofstream(other, std::ios::binary) << "abc";
         set_modified(other, 1650000000);
         fs::rename(other, path);
       },
       false},
  };
  for (const auto& c : cases) {
    const std::string file = write("noted", "abc");
    // Has to come before the note, since setting the time alters the change time as well.
    set_modified(file, 1650000000);
    // A new one for each case, so that no note from an earlier case can answer.
    WrittenDigests written;
    written.note({identity_of(file), empty_raw});
    c.change(file);
    EXPECT_EQ(verify_file(file, kEmptyDigest, written), c.note_answers) << c.name;
  }
}

TEST_F(VerifyTest, WhatIsNotAReadableFileIsFalse) {
  // The digest asked for is that of no bytes at all, so a failed open or read that was treated as
  // empty content would show up as a match.
  const std::string file = write("empty", "");
  fs::create_directory(temp_.path() / "folder");
  fs::create_symlink(temp_.path() / "gone", temp_.path() / "dangling");
  fs::create_symlink(file, temp_.path() / "link");
  const struct {
    const char* name;
    std::string path;
    bool expected;
  } cases[] = {
      {"a folder", (temp_.path() / "folder").string(), false},
      {"a missing file", (temp_.path() / "missing").string(), false},
      {"a dangling link", (temp_.path() / "dangling").string(), false},
      {"an empty path", "", false},
      // The system would open only the part before the NUL, the empty file.
      {"a path with a NUL", file + std::string("\0.zip", 5), false},
      {"a link to the file", (temp_.path() / "link").string(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_file(c.path, kEmptyDigest, none_written_), c.expected) << c.name;
}

TEST_F(VerifyTest, AFifoIsFalseWithoutWaitingForAWriter) {
  const std::string fifo = (temp_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the check wait for a writer, this one turns up after the guard time and
  // closes at once: the reader then sees an empty stream and, wrongly, matches.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread late_writer([&] {
    std::unique_lock lock(mutex);
    // Returns at once if the check has already finished, because the predicate is tested before
    // waiting.
    if (finished.wait_for(lock, test_support::CallRecorder::kGuard, [&] { return done; })) return;
    // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails when
    // nobody is reading, and the thread can end either way.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const bool matched = verify_file(fifo, kEmptyDigest, none_written_);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot slip in between the writer's test of the flag and
    // its going to sleep.
    done = true;
  }
  finished.notify_all();
  // Joined before the result is judged: the thread uses these locals, and destroying a joinable
  // thread ends the program.
  late_writer.join();
  EXPECT_FALSE(matched);
}

TEST_F(VerifyTest, CommandAnswersABooleanAndRejectsOnlyBadArguments) {
  const std::string file = write("abc", "abc");
  const struct {
    const char* name;
    Json args;
    // Tells an answer from a rejection. A mismatch or a missing file is still an answer, with
    // "false" as its payload; only a missing key or a wrong type is rejected, with the message as
    // payload.
    bool ok;
    std::string payload;
  } cases[] = {
      {"match", {{"filepath", file}, {"sha512", kAbcDigest}}, true, "true"},
      {"mismatch", {{"filepath", file}, {"sha512", kEmptyDigest}}, true, "false"},
      {"missing file", {{"filepath", file + ".gone"}, {"sha512", kAbcDigest}}, true, "false"},
      {"key spelled as for download",
       {{"filePath", file}, {"sha512", kAbcDigest}},
       false,
       "invalid args `filepath` for command `verify_file`: command verify_file missing required "
       "key filepath"},
      {"digest of the wrong type",
       {{"filepath", file}, {"sha512", 12}},
       false,
       "invalid args `sha512` for command `verify_file`: invalid type: a number, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    // Declared outside the block so that it outlives the pool and the dispatcher, whose work
    // answers through its responder.
    test_support::CallRecorder recorder;
    {
      TaskPool pool(2);
      CommandDispatcher dispatcher(pool);
      register_commands(dispatcher);
      // Dispatching succeeds even for bad arguments, as their rejection arrives through the
      // responder.
      ASSERT_TRUE(dispatcher.dispatch(
          Invocation{"verify_file", c.args, recorder.responder(), nullptr, AppHandle{}}));
      ASSERT_TRUE(recorder.wait_for(1)) << c.name;
    }
    const auto entries = recorder.entries();
    // Exactly one answer per call. This also protects the access to the first entry below.
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].ok, c.ok) << c.name;
    EXPECT_EQ(entries[0].payload, c.payload) << c.name;
  }
}

}  // namespace
}  // namespace installer
