/*
 * Compresses small documents with zlib and checks that AssetTable finds the right one for a
 * request path and inflates it to its exact bytes. Each test fills an AssetFixture, takes its
 * table and then looks a path up or unpacks an entry. The entries point into the fixture's
 * strings, so the fixture has to outlive the table, and an add() after table() may leave them
 * dangling.
 */
#include "shell/page/page_assets.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace installer {
namespace {

// Compressed copies of small documents, kept alive for the table's pointers.
class AssetFixture {
 public:
  // compressBound gives the largest length the stream can need; compress then replaces it with the
  // length used. The path is kept as a pointer, so pass a literal.
  void add(const char* path, const std::string& text) {
    uLongf length = compressBound(text.size());
    streams_.emplace_back(length, '\0');
    compress(reinterpret_cast<Bytef*>(streams_.back().data()), &length,
             reinterpret_cast<const Bytef*>(text.data()), text.size());
    streams_.back().resize(length);
    sizes_.push_back(text.size());
    paths_.push_back(path);
  }
  std::vector<EmbeddedAsset> table() const {
    std::vector<EmbeddedAsset> assets;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      assets.push_back({paths_[i], "text/html",
                        reinterpret_cast<const unsigned char*>(streams_[i].data()),
                        streams_[i].size(), sizes_[i]});
    }
    return assets;
  }

 private:
  std::vector<const char*> paths_;
  std::vector<std::string> streams_;
  std::vector<std::size_t> sizes_;
};

TEST(PageAssets, LookupFallsBackToHtmlVariantThenDocument) {
  AssetFixture fixture;
  fixture.add("/index.html", "document");
  fixture.add("/assets/index-abc123.js", "script");
  fixture.add("/about.html", "about");
  const auto assets = fixture.table();
  const AssetTable table(assets);

  // A query or fragment is dropped before the match. Case counts: "/ABOUT" does not find
  // "/about.html" and gets the document.
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-abc123.js", "/assets/index-abc123.js"},
      {"/assets/index-abc123.js?v=2", "/assets/index-abc123.js"},
      {"/about", "/about.html"},
      {"/about#team", "/about.html"},
      {"/nowhere", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/ABOUT", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = table.lookup(c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_STREQ(asset->path, c.served) << c.request;
  }
}

TEST(PageAssets, ContentsAreTheOriginalBytes) {
  AssetFixture fixture;
  // The text holds zero bytes, so its length of 16 is given; without it the string would end after
  // the first 8.
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  fixture.add("/index.html", std::string(100000, 'x') + "end");
  fixture.add("/icon.png", binary);
  const auto assets = fixture.table();
  EXPECT_EQ(AssetTable::contents(assets[0]), std::string(100000, 'x') + "end");
  EXPECT_EQ(AssetTable::contents(assets[1]), binary);
}

TEST(PageAssets, DamagedStreamYieldsNothing) {
  AssetFixture fixture;
  fixture.add("/index.html", "document");
  auto assets = fixture.table();
  // A zlib stream ends in a four-byte checksum, so with three bytes gone the stream never reaches
  // its end.
  assets[0].compressed_size -= 3;
  EXPECT_EQ(AssetTable::contents(assets[0]), std::nullopt);
  assets[0] = fixture.table()[0];
  assets[0].size += 1;  // the table promises more bytes than the stream holds
  EXPECT_EQ(AssetTable::contents(assets[0]), std::nullopt);
}

TEST(PageAssets, NoDocumentMeansNoAnswer) {
  AssetFixture fixture;
  fixture.add("/other.html", "other");
  const auto assets = fixture.table();
  EXPECT_EQ(AssetTable(assets).lookup("/missing"), nullptr);
}

}  // namespace
}  // namespace installer
