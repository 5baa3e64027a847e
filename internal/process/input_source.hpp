#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vyn::process {

// Text for a program's standard input, made a piece at a time as the program takes it: the
// script of a change of millions of networks, with a timeout after each, is several times the
// size of the request it comes from, and need never exist whole.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The next piece, empty at the end. It stays valid until the next call.
  virtual std::string_view Next() = 0;
};

// A source of one text held whole.
std::unique_ptr<InputSource> TextInput(std::string text);

// What a program reading the source to its end would get.
std::string ReadAll(InputSource& source);

}  // namespace vyn::process
