#include "json/text_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyn::json {
namespace {

// Lengths at the edges of one, two and three length bytes, each text filled so that a length
// read wrong shows as a text cut short, run on, or shifted.
TEST(TextList, KeepsTextsOfEveryLengthInOrder) {
  std::vector<std::string> texts;
  for (std::size_t length : {0u, 1u, 127u, 128u, 300u, 16383u, 16384u, 2097152u, 5u}) {
    texts.push_back(std::string(length, static_cast<char>('a' + texts.size())));
  }
  TextList list;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Half added whole, half written in place as the binder decodes them.
    if (i % 2 == 0) {
      list.Add(texts[i]);
    } else {
      list.AddWith([&](std::string& out) { out += texts[i]; });
    }
    bytes += texts[i].size();
  }
  EXPECT_EQ(list.size(), texts.size());
  EXPECT_EQ(list.TextBytes(), bytes);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), texts);

  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(list, TextList{});
}

TEST(TextList, EqualListsHoldTheSameTexts) {
  EXPECT_EQ((TextList{"a", "bc"}), (TextList{"a", "bc"}));
  EXPECT_NE((TextList{"a", "bc"}), (TextList{"ab", "c"}));
  EXPECT_NE((TextList{""}), TextList{});
}

}  // namespace
}  // namespace vyn::json
