#pragma once

#include <string>
#include <string_view>

namespace vyn::config {

// Lexical cleaning of a slash-separated path: runs of slashes become one, "." elements go,
// ".." removes the element before it (at the root it is dropped, in a relative path that has
// nothing left to remove it stays), and no trailing slash remains. An empty result is ".".
std::string CleanPath(std::string_view path);

// dir and name joined with one slash and cleaned. An empty dir stands for the working
// directory, so it adds nothing rather than making the result absolute.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vyn::config
