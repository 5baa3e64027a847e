/*
 * Turns the blocked networks into an entity tag and checks a client's If-Match field against such
 * a tag. Both ContentTag overloads reduce their listing to its network texts and leave the rest to
 * tagOf, so equal sets of texts get equal tags from either. IfMatchHolds compares tags as plain
 * text, quotes included.
 */
#include "agent/etag.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vyn::agent {

using namespace vyn::firewall;

namespace {

std::string tagOf(std::vector<std::string_view> sorted) {
  // Sorts the views, not the texts, so the caller's list keeps its order.
  std::sort(sorted.begin(), sorted.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::string_view text : sorted) {
    EVP_DigestUpdate(ctx.get(), text.data(), text.size());
    // Marks where a text ends: "ab","c" and "a","bc" would otherwise hash alike.
    EVP_DigestUpdate(ctx.get(), "\n", 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < length; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  return tag + "\"";
}

}  // namespace

std::string ContentTag(const json::OptionalStrings& networks) {
  std::vector<std::string_view> texts;
  // A null list gets the same tag as an empty one.
  if (networks) texts.assign(networks->begin(), networks->end());
  return tagOf(std::move(texts));
}

std::string ContentTag(const OptionalEntries& entries) {
  std::vector<std::string_view> texts;
  if (entries) {
    texts.reserve(entries->size());
    for (const ListedEntry& entry : *entries) texts.push_back(entry.cidr);
  }
  return tagOf(std::move(texts));
}

bool IfMatchHolds(std::string_view field, std::string_view currentTag) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // The star counts when it is the whole field, not as one item of a list.
  if (trim(field) == "*") return true;
  while (!field.empty()) {
    std::size_t comma = field.find(',');
    if (trim(field.substr(0, comma)) == currentTag) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace vyn::agent
