/*
 * Follows API keys from text to lookup. ParseKeysFile turns lines of name, scope and digest into
 * entries, KeyRing finds the entry whose digest belongs to a presented key, and LoadKeys joins a
 * key given directly with those of a file after checking the file's permissions. KeyLine goes the
 * other way and makes a line that the parser accepts. Failures are checked by fragments of their
 * messages, which tell the operator where to look.
 */
#include "agent/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vyn::agent {
namespace {

// A well-formed digest field for tests in which the key itself does not matter.
const std::string kHexA = "sha256:" + std::string(64, 'a');

TEST(KeysFile, ReadsNamedScopedDigests) {
  // The text mixes a comment, blank lines, tabs, leading and trailing blanks, a CRLF ending and a
  // last line without an ending; three entries must remain.
  Result<std::vector<KeyEntry>> got = ParseKeysFile(
      "# monitoring\n"
      "\n"
      "   \t\n"
      "grafana read " +
      kHexA +
      "\n"
      "  ctl-1.prod_A\twrite   sha256:" +
      std::string(64, 'F') +
      "  \r\n"
      "last read " +
      kHexA);  // no line end
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "grafana");
  EXPECT_EQ((*got)[0].scope, Scope::Read);
  // Two hexadecimal digits make a byte, so 64 times the letter a gives 32 bytes of 0xaa.
  EXPECT_EQ((*got)[0].digest, KeyDigest{} = [] {
    KeyDigest d;
    d.fill(0xaa);
    return d;
  }());
  EXPECT_EQ((*got)[1].name, "ctl-1.prod_A");
  EXPECT_EQ((*got)[1].scope, Scope::Write);
  // Index 31 is the last byte, and its digits were capitals: both cases are accepted in a digest,
  // unlike in a scope.
  EXPECT_EQ((*got)[1].digest[31], 0xff);
}

TEST(KeysFile, SaysWhereALineIsWrong) {
  struct Row {
    std::string text;
    std::string says;
  };
  const Row rows[] = {
      {"a read", "line 1, column 7: a line is NAME SCOPE sha256:HEX"},
      {"a read " + kHexA + " extra", "line 1, column 80: a line is NAME SCOPE sha256:HEX"},
      {"ok read " + kHexA + "\nb@d read " + kHexA, "line 2, column 1: a name has only letters"},
      {std::string(65, 'n') + " read " + kHexA, "line 1, column 1: a name has 1 to 64"},
      {"a admin " + kHexA, "line 1, column 3: the scope is read or write"},
      {"a READ " + kHexA, "column 3: the scope is read or write"},
      {"a read " + std::string(64, 'a'), "column 8: the key is sha256: and 64 hexadecimal"},
      {"a read sha256:" + std::string(63, 'a'), "column 8: the key is sha256: and 64"},
      {"a read sha256:" + std::string(10, 'a') + "g" + std::string(53, 'a'),
       "line 1, column 25: not a hexadecimal digit"},
      {"a read " + kHexA + "\n\n# x\na write " + kHexA, "line 4, column 1: the name a is taken"},
  };
  for (const Row& row : rows) {
    Result<std::vector<KeyEntry>> got = ParseKeysFile(row.text);
    ASSERT_FALSE(got) << row.text;
    EXPECT_NE(got.error().Message().find(row.says), std::string::npos) << row.text << "\n"
                                                                       << got.error().Message();
  }
}

TEST(KeyRing, MatchesOnlyTheExactKeyAndTellsWhich) {
  std::vector<KeyEntry> entries;
  for (int i = 0; i < 100; ++i) {
    // Even numbers get the write scope and odd ones read.
    entries.push_back({"k" + std::to_string(i), i % 2 ? Scope::Read : Scope::Write,
                       DigestOf("key " + std::to_string(i))});
  }
  entries.push_back({"spaces", Scope::Write, DigestOf("key with spaces")});
  const KeyRing ring(std::move(entries));
  ASSERT_NE(ring.Match("key 57"), nullptr);
  EXPECT_EQ(ring.Match("key 57")->name, "k57");
  EXPECT_EQ(ring.Match("key 0")->name, "k0");
  EXPECT_EQ(ring.Match("key with spaces")->name, "spaces");
  // Near misses: other case, a trailing blank, nothing, an embedded null byte and a mere prefix.
  // The null byte needs the explicit length 7; a comparison that stopped there would see "key 5",
  // which is in the ring. The literal is split because \07 would be read as one octal escape.
  for (const std::string& wrong : {std::string("KEY 57"), std::string("key 57 "), std::string(),
                                   std::string("key 5\0"
                                               "7",
                                               7),
                                   std::string("key")}) {
    EXPECT_EQ(ring.Match(wrong), nullptr) << wrong;
  }
}

class KeysFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vyn-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/keys";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(file_) << text;
    // The mode is set explicitly because the umask affects a new file's mode, and rewriting an
    // existing file keeps its old one.
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
  }
  std::string dir_, file_;
};

TEST_F(KeysFileOnDisk, OnlyAFileNoOtherUserMayWrite) {
  Write("ro read " + kHexA + "\n", 0600);
  Result<KeyRing> ring = LoadKeys("the key", file_);
  ASSERT_TRUE(ring) << ring.error().Message();
  // One entry comes from the file and one from the key passed in, which is named default and may
  // write.
  ASSERT_EQ(ring->Entries().size(), 2u);
  EXPECT_EQ(ring->Match("the key")->name, "default");
  EXPECT_EQ(ring->Match("the key")->scope, Scope::Write);

  // A link to it is followed: configuration tools keep files that way.
  ASSERT_EQ(::symlink(file_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(LoadKeys("", dir_ + "/link"));
  // Write permission for the group, for others, and for both.
  for (mode_t mode : {0620, 0602, 0666}) {
    Write("ro read " + kHexA + "\n", mode);
    Result<KeyRing> refused = LoadKeys("", file_);
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_NE(refused.error().Message().find(file_ + ": group or others may write it"),
              std::string::npos)
        << refused.error().Message();
  }
  Write("ro read " + kHexA + "\n", 0644);  // readable by others is the operator's call
  EXPECT_TRUE(LoadKeys("", file_));

  struct Row {
    std::string text;
    std::string says;
  };
  const Row rows[] = {
      {"", "no key in it"},
      {"default write " + kHexA, "the name default is API_KEY's"},
      {"x", "line 1, column 2"},
  };
  for (const Row& row : rows) {
    Write(row.text, 0600);
    // The name default clashes only when a key is passed in, so just that row passes one.
    Result<KeyRing> got = LoadKeys(row.text.starts_with("default") ? "k" : "", file_);
    ASSERT_FALSE(got) << row.text;
    EXPECT_NE(got.error().Message().find(row.says), std::string::npos) << got.error().Message();
    EXPECT_NE(got.error().Message().find(file_), std::string::npos) << got.error().Message();
  }
  EXPECT_FALSE(LoadKeys("", dir_ + "/missing"));
}

TEST(KeyLine, MakesTheLineThatMatchesTheKey) {
  // A round trip: the line is parsed again and must match the key it was made from.
  Result<std::string> line = KeyLine("grafana", "read", "s3cret");
  ASSERT_TRUE(line);
  Result<std::vector<KeyEntry>> parsed = ParseKeysFile(*line);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_NE(KeyRing(std::move(*parsed)).Match("s3cret"), nullptr);
  // A blank inside the name would split it into two fields, so KeyLine refuses it, as it does an
  // unknown scope and an empty key.
  EXPECT_FALSE(KeyLine("bad name", "read", "k"));
  EXPECT_FALSE(KeyLine("ok", "admin", "k"));
  EXPECT_FALSE(KeyLine("ok", "read", ""));
}

}  // namespace
}  // namespace vyn::agent
