#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace vyn::json {

// Texts back to back in one buffer, each after its length (seven bits a byte, low bits first,
// the high bit set on all bytes but the last). A request may carry millions of short texts:
// as strings of their own they would cost 32 bytes each and a heap block for any over 15
// bytes, ten times the body they came in. Here a text under 16 KiB takes no more room than it
// did in the JSON it was read from, its length no more than its quotes, invalid UTF-8 aside
// (each such byte decodes into a three-byte replacement character).
class TextList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return text_; }
    const std::string_view* operator->() const { return &text_; }
    Iterator& operator++() {
      at_ = text_.data() + text_.size();
      load();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class TextList;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { load(); }
    void load();

    const char* at_ = nullptr;  // the current text's length
    const char* end_ = nullptr;
    std::string_view text_;
  };

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts);

  // Room for this many bytes of texts and lengths, so that filling the list never copies it.
  void Reserve(std::size_t bytes) { buffer_.reserve(bytes); }
  void Add(std::string_view text) {
    AddWith([text](std::string& out) { out.append(text); });
  }
  // Adds the text that fill appends to the string it is given. Decoding straight into the
  // list spares a string per text.
  template <class Fill>
  void AddWith(Fill&& fill) {
    const std::size_t start = buffer_.size();
    buffer_ += '\0';
    fill(buffer_);
    seal(start);
  }
  void Clear();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of all texts, their lengths not counted.
  std::size_t TextBytes() const { return textBytes_; }

  Iterator begin() const { return {buffer_.data(), buffer_.data() + buffer_.size()}; }
  Iterator end() const {
    const char* end = buffer_.data() + buffer_.size();
    return {end, end};
  }

  bool operator==(const TextList& other) const { return buffer_ == other.buffer_; }

 private:
  // Writes the length of the text that follows the byte at start, widening its room when the
  // length needs more than that byte.
  void seal(std::size_t start);

  std::string buffer_;
  std::size_t count_ = 0;
  std::size_t textBytes_ = 0;
};

}  // namespace vyn::json
