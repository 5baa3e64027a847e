#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken property must stop the run where libFuzzer (or the replay) sees it as a crash and
// keeps the input; assert would vanish from a release build.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// An HTTP token (RFC 9110), what both protocols' parsers accept as a method: the access log
// shows the method as it is, unquoted.
inline bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecial.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace fuzz
