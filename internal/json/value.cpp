#include "json/value.hpp"

#include "json/cursor.hpp"
#include "json/scan.hpp"

namespace vyn::json {
namespace {

// Reads the scalar at the cursor into v, or opens the container there and returns true.
bool Start(detail::Cursor& cur, Value& v) {
  switch (cur.Next()) {
    case '{':
      cur.Advance(1);
      v.kind = Kind::Object;
      return true;
    case '[':
      cur.Advance(1);
      v.kind = Kind::Array;
      return true;
    case '"':
      v.kind = Kind::String;
      v.text = cur.ReadString();
      return false;
    case 't':
      cur.Advance(4);
      v.kind = Kind::Bool;
      v.boolean = true;
      return false;
    case 'f':
      cur.Advance(5);
      v.kind = Kind::Bool;
      return false;
    case 'n':
      cur.Advance(4);
      return false;
    default:
      v.kind = Kind::Number;
      v.text = cur.ReadNumber();
      return false;
  }
}

}  // namespace

Result<Value> Parse(std::string_view data) {
  // Checking first lets the builder below trust the text, and keeps a malformed document from
  // costing a half-built tree.
  if (Status bad = CheckDocument(data)) return std::move(*bad);

  detail::Cursor cur(data);
  Value root;
  // The containers still open, innermost last. Nesting can be 10000 deep, so the tree is built
  // with this explicit stack rather than by recursion. Only the innermost container grows, so
  // the pointers to the outer ones stay valid.
  std::vector<Value*> open;
  Value* target = &root;
  for (;;) {
    if (Start(cur, *target)) open.push_back(target);
    for (;;) {
      if (open.empty()) return root;
      Value& top = *open.back();
      char c = cur.Next();
      if (c == '}' || c == ']') {
        cur.Advance(1);
        open.pop_back();
        continue;
      }
      if (c == ',') {
        cur.Advance(1);
        c = cur.Next();
      }
      if (top.kind == Kind::Array) {
        target = &top.items.emplace_back();
      } else {
        auto& member = top.members.emplace_back();
        member.first = cur.ReadString();
        cur.Next();  // ':'
        cur.Advance(1);
        target = &member.second;
      }
      break;
    }
  }
}

}  // namespace vyn::json
