#pragma once

#include <map>
#include <optional>
#include <string>

namespace vyn::testing {

// Every network of a detail listing ("GET /api/smtp/blocked?detail=true") with the seconds it
// has left, none for a permanent block.
inline std::map<std::string, std::optional<long>> DetailListing(const std::string& body) {
  std::map<std::string, std::optional<long>> blocks;
  const std::string cidr = R"({"cidr":")", left = R"(","expires_in":)";
  for (std::size_t at = body.find(cidr); at != std::string::npos; at = body.find(cidr, at + 1)) {
    std::size_t begin = at + cidr.size(), end = body.find('"', begin);
    std::optional<long> seconds;
    if (body.compare(end, left.size(), left) == 0)
      seconds = std::stol(body.substr(end + left.size()));
    blocks[body.substr(begin, end - begin)] = seconds;
  }
  return blocks;
}

}  // namespace vyn::testing
