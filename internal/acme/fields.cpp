#include "acme/fields.hpp"

#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::acme {
namespace {

using json::detail::Cursor;

// Depth is bounded by the syntax check's own limits; ACME objects nest two or three levels.
Fields readObject(Cursor& c) {
  Fields f;
  c.ForEachMember([&f](std::string_view name, Cursor& v) {
    char k = v.Next();
    if (k == '"') {
      f.strings[std::string(name)] = v.ReadString();
    } else if (k == '{') {
      f.objects[std::string(name)] = {readObject(v)};
    } else if (k == '[') {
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
  if (auto err = json::CheckDocument(text)) return *err;
  Cursor c(text);
  if (c.Next() != '{') return Error("expected a JSON object");
  return readObject(c);
}

}  // namespace vyn::acme
