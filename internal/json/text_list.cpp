/*
 * Writes and reads the length prefixes of the packed texts: seal fills in a prefix once its text
 * is in the buffer, and load decodes it again to find where the text lies.
 */
#include "json/text_list.hpp"

namespace vyn::json {

void TextList::Iterator::load() {
  if (at_ == end_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(at_);
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char byte = *p++;
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  text_ = std::string_view(reinterpret_cast<const char*>(p), length);
}

TextList::TextList(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) Add(text);
}

void TextList::Clear() {
  buffer_.clear();
  count_ = 0;
  textBytes_ = 0;
}

void TextList::seal(std::size_t start) {
  std::size_t length = buffer_.size() - start - 1;
  std::size_t width = 1;
  for (std::size_t rest = length >> 7; rest != 0; rest >>= 7) ++width;
  // A 200-byte text needs width 2, so it moves up one byte and its length is stored as 0xC8 0x01.
  if (width > 1) buffer_.insert(start + 1, width - 1, '\0');
  for (std::size_t i = 0; i < width; ++i) {
    const auto low = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    buffer_[start + i] = static_cast<char>(length != 0 ? low | 0x80 : low);
  }
  ++count_;
  textBytes_ += buffer_.size() - start - width;
}

}  // namespace vyn::json
