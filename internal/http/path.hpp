#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace vyn::http {

// Decodes %XX escapes of a request path; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view raw);

// The first value of a query parameter, from the raw query (after "?"): pairs split at "&", a
// pair without "=" has the empty value, "+" stands for a blank and %XX escapes are decoded in
// names and values. A pair that holds ";" or a malformed escape is skipped. Nothing when the
// name does not occur.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

// Percent-encodes the bytes of a decoded path that may not stand in a URL path.
std::string EscapePath(std::string_view path);

}  // namespace vyn::http
