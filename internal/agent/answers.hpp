#pragma once

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace vyn::agent {

// {"success":false,"error":"<message>"}: the body of every error the handlers answer.
inline std::string errorResponse(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(false).Key("error").String(message).EndObject();
  return w.Take();
}

}  // namespace vyn::agent
