#include "acme/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vyn::acme {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed with everything in it afterwards.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyn-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "cache";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  void writeFile(const fs::path& p, const std::string& data) const {
    std::ofstream(p, std::ios::binary) << data;
  }

  fs::path root_, dir_;
};

TEST_F(CacheTest, PutThenGetGivesTheBytesBack) {
  DirCache cache(dir_.string());
  const std::string data("key\0and chain\n", 14);
  ASSERT_EQ(cache.Put("example.com", data), std::nullopt);
  auto got = cache.Get("example.com");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, data);

  ASSERT_EQ(cache.Put("example.com", "second"), std::nullopt);
  got = cache.Get("example.com");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "second");
}

TEST_F(CacheTest, EntriesArePrivateAndNoTemporaryFileRemains) {
  DirCache cache(dir_.string());
  // A file left readable by an older version must not keep its mode when replaced.
  writeFile(dir_ / "acme_account+key", "old");
  ::chmod((dir_ / "acme_account+key").c_str(), 0644);
  ASSERT_EQ(cache.Put("acme_account+key", "new key"), std::nullopt);
  ASSERT_EQ(cache.Put("example.com", "chain"), std::nullopt);

  for (const char* name : {"acme_account+key", "example.com"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto entries = names(dir_);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"acme_account+key", "example.com"}));
}

TEST_F(CacheTest, MissingEntryIsNoError) {
  DirCache cache(dir_.string());
  auto got = cache.Get("absent.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(cache.Delete("absent.example"), std::nullopt);

  ASSERT_EQ(cache.Put("tok+http-01", "ka"), std::nullopt);
  EXPECT_EQ(cache.Delete("tok+http-01"), std::nullopt);
  got = cache.Get("tok+http-01");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(CacheTest, KeysCannotLeaveTheDirectory) {
  // Challenge tokens come from the authority and names from clients: neither may pick a path.
  const std::string keys[] = {"../escape",   "..",      ".", "a/b",
                              "/etc/passwd", ".hidden", "",  std::string("x\0y", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE("key \"" + key + "\"");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    DirCache cache(dir_.string());
    ASSERT_EQ(cache.Put(key, "data"), std::nullopt);
    EXPECT_EQ(names(root_), std::vector<std::string>{"cache"});
    auto inside = names(dir_);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_NE(inside[0][0], '.') << inside[0];
    EXPECT_TRUE(fs::is_regular_file(dir_ / inside[0]));
    auto got = cache.Get(key);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, "data");
    EXPECT_EQ(cache.Delete(key), std::nullopt);
    EXPECT_TRUE(names(dir_).empty());
  }
}

TEST_F(CacheTest, UnwritableDirectoryFailsPut) {
  // A path below a regular file stays unwritable even for root.
  writeFile(root_ / "file", "x");
  DirCache cache((root_ / "file" / "sub").string());
  auto err = cache.Put("example.com", "chain");
  ASSERT_NE(err, std::nullopt);
  EXPECT_NE(err->Message().find("example.com"), std::string::npos) << err->Message();
}

// A cache entry that is no regular file would have its reader follow it elsewhere or, for a
// FIFO, wait for a writer for good; each is an error at once, never a wait.
TEST_F(CacheTest, OnlyRegularFilesAreRead) {
  DirCache cache(dir_.string());
  writeFile(root_ / "elsewhere", "chain");
  fs::create_symlink(root_ / "elsewhere", dir_ / "link.example");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.example").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.example");
  for (const std::string key : {"link.example", "fifo.example", "dir.example"}) {
    auto got = cache.Get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().Message().find(key), std::string::npos) << got.error().Message();
  }
  // A server name of 253 characters plus a suffix is longer than a file name may be: absent,
  // not an error to report at every handshake.
  auto tooLong = cache.Get(std::string(253, 'a') + "+rsa");
  ASSERT_TRUE(tooLong) << tooLong.error().Message();
  EXPECT_EQ(*tooLong, std::nullopt);
}

TEST_F(CacheTest, OversizeEntryIsNeverWritten) {
  DirCache cache(dir_.string());
  auto err = cache.Put("big.example", std::string(DirCache::kMaxEntry + 1, 'a'));
  ASSERT_NE(err, std::nullopt);
  EXPECT_NE(err->Message().find("entry too large"), std::string::npos) << err->Message();
  EXPECT_TRUE(names(dir_).empty());
  EXPECT_EQ(cache.Put("limit.example", std::string(DirCache::kMaxEntry, 'a')), std::nullopt);
}

TEST_F(CacheTest, OversizeEntryIsAnError) {
  DirCache cache(dir_.string());
  writeFile(dir_ / "limit.example", std::string(std::size_t{1} << 20, 'a'));
  writeFile(dir_ / "big.example", std::string((std::size_t{1} << 20) + 1, 'a'));
  auto atLimit = cache.Get("limit.example");
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  EXPECT_EQ((*atLimit)->size(), std::size_t{1} << 20);
  EXPECT_FALSE(cache.Get("big.example"));
}

}  // namespace
}  // namespace vyn::acme
