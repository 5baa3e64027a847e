/*
 * Hands out a text held whole as a single piece, and drains a source into one string.
 */
#include "process/input_source.hpp"

namespace vyn::process {
namespace {

class TextSource final : public InputSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::string_view Next() override {
    if (given_) return {};
    given_ = true;
    return text_;
  }

 private:
  std::string text_;
  bool given_ = false;
};

}  // namespace

std::unique_ptr<InputSource> TextInput(std::string text) {
  return std::make_unique<TextSource>(std::move(text));
}

std::string ReadAll(InputSource& source) {
  std::string all;
  // Each piece is appended before Next is called again, because that call may invalidate the view.
  for (std::string_view piece = source.Next(); !piece.empty(); piece = source.Next()) {
    all += piece;
  }
  return all;
}

}  // namespace vyn::process
