/*
 * Turns the text of a JSON object into Fields, the string, list and object members that callers
 * look up by name. ReadFields bounds the nesting, then checks the syntax, and only then lets
 * readObject walk the text with a cursor, recursing once for each nested object. The getters
 * answer a missing name with an empty value, so a lookup cannot fail.
 */
#include "acme/fields.hpp"

#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::acme {
namespace {

using json::Cursor;

// ACME objects nest three or four levels; an authority's answer that nests deeper is refused
// before it is parsed, in one pass, so that no answer costs more than its length.
constexpr int kMaxDepth = 32;

// Counts brackets outside strings only, so "[[[" inside a quoted value adds no depth. Whether
// brackets match is left to CheckDocument.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // 32 open levels pass; the 33rd opening bracket ends the scan.
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

Fields readObject(Cursor& c) {
  Fields f;
  c.ForEachMember([&f](std::string_view name, Cursor& v) {
    char k = v.Next();
    if (k == '"') {
      f.strings[std::string(name)] = v.ReadString();
    } else if (k == '{') {
      f.objects[std::string(name)] = {readObject(v)};
    } else if (k == '[') {
      // Both entries are made even for an empty array, which thus looks the same as an absent one
      // through List and Objects.
      auto& list = f.lists[std::string(name)];
      auto& objs = f.objects[std::string(name)];
      v.ForEachElement([&](Cursor& e) {
        char ek = e.Next();
        if (ek == '"') {
          list.push_back(e.ReadString());
        } else if (ek == '{') {
          objs.push_back(readObject(e));
        } else {
          e.SkipValue();
        }
      });
    } else {
      v.SkipValue();
    }
  });
  return f;
}

}  // namespace

std::string Fields::Get(std::string_view name) const {
  auto it = strings.find(name);
  return it == strings.end() ? std::string() : it->second;
}

const std::vector<std::string>& Fields::List(std::string_view name) const {
  // Static, since the returned reference must outlive the call.
  static const std::vector<std::string> none;
  auto it = lists.find(name);
  return it == lists.end() ? none : it->second;
}

const std::vector<Fields>& Fields::Objects(std::string_view name) const {
  static const std::vector<Fields> none;
  auto it = objects.find(name);
  return it == objects.end() ? none : it->second;
}

Result<Fields> ReadFields(std::string_view text) {
  if (!withinDepth(text)) {
    return Error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels",
                 ErrorKind::Invalid);
  }
  if (auto err = json::CheckDocument(text)) return *err;
  Cursor c(text);
  if (c.Next() != '{') return Error("expected a JSON object");
  return readObject(c);
}

}  // namespace vyn::acme
