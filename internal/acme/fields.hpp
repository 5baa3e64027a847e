#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vyn::acme {

// The members of an ACME JSON object that the client reads: strings, lists of strings, and
// lists or single objects of the same kind. Numbers, booleans and null are left out.
struct Fields {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, std::vector<Fields>, std::less<>> objects;  // an object is a list of one

  std::string Get(std::string_view name) const;
  const std::vector<std::string>& List(std::string_view name) const;
  const std::vector<Fields>& Objects(std::string_view name) const;
};

// Reads a JSON object (syntax-checked whole first).
Result<Fields> ReadFields(std::string_view text);

}  // namespace vyn::acme
