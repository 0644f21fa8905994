#include "services/file_digest.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>

namespace installer {
namespace {

// SHA-512 in one call of the library, sharing nothing with the streaming code.
std::string one_shot_sha512(const std::string& bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 generator(99);
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

TEST(BackgroundSha512, HashesEveryPieceInOrderWhateverTheirSizes) {
  const struct {
    const char* name;
    std::size_t size;
    std::size_t piece;
  } cases[] = {
      {"nothing", 0, 1},
      {"one small piece", 3, 3},
      {"exactly one hand-over block", 1 << 20, 16384},
      {"blocks and a tail, in odd pieces", (3 << 20) + 17, 16381},
      // Far more than may wait at once: the caller has to wait for the hash.
      {"many blocks in large pieces", 40 << 20, 512 * 1024},
      {"pieces larger than a block, across its edges", (5 << 20) + 3, (3 << 19) + 1},
  };
  for (const auto& c : cases) {
    const std::string bytes = random_bytes(c.size);
    BackgroundSha512 hash;
    for (std::size_t offset = 0; offset < bytes.size(); offset += c.piece) {
      hash.add(std::string_view(bytes).substr(offset, c.piece));
    }
    const auto digest = hash.finish();
    ASSERT_TRUE(digest.has_value()) << c.name;
    EXPECT_EQ(*digest, one_shot_sha512(bytes)) << c.name;
  }
}

TEST(BackgroundSha512, EndsCleanlyWhenNeverFinished) {
  // A download that fails midway drops its hash with blocks still waiting.
  BackgroundSha512 hash;
  hash.add(random_bytes(5 << 20));
}

}  // namespace
}  // namespace installer
