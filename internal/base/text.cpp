/*
 * Cleans paths by text alone, never asking the file system, with a stack of elements that ".."
 * pops.
 */
#include "base/text.hpp"

#include <vector>

namespace vyn {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t pos = 0;
  // The bound includes size() itself: after a trailing slash one empty element is read and
  // skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "/a/../../b" becomes "/b", while "a/../../b" becomes "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        // Nothing left to climb out of: the path really does lead above its start.
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }

  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace vyn
