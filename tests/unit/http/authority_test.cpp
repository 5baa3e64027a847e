/*
 * Checks which texts pass as the host and port of a URI, and how a request target in absolute form
 * overrides the Host header and is reduced to its origin form.
 */
#include "http/authority.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

TEST(Authority, HostAndPortAsURIsWriteThem) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  // An empty text and an empty port pass. A percent sign needs two hex digits after it, brackets
  // must close around an address literal, and a raw non-ASCII name fails where its xn-- form
  // passes.
  const Row rows[] = {
      {"", true},
      {"agent.example.org", true},
      {"agent.example.org:8443", true},
      {"agent.example.org:", true},
      {"192.0.2.1:80", true},
      {"[2001:db8::1]", true},
      {"[2001:db8::1]:443", true},
      {"[v1.fe80::a+en1]", true},
      {"xn--bcher-kva.example", true},
      {"a%2Db.example", true},
      {"name@evil.example", false},
      {"evil.example/x", false},
      {"evil.example?x", false},
      {"a b", false},
      {"a%2", false},
      {"a%zz", false},
      {"a:8x", false},
      {"a:80:80", false},
      {"[2001:db8::1", false},
      {"[2001:db8::1]x", false},
      {"[not-an-address]", false},
      {"[::1]:8x", false},
      {"b\xc3\xbc"
       "cher.example",
       false},
  };
  for (const auto& row : rows) EXPECT_EQ(ValidAuthority(row.text), row.valid) << row.text;
}

TEST(Authority, AbsoluteFormTakesThePlaceOfHost) {
  struct Row {
    std::string target, host, authority, originForm;
  };
  // Without a path, the origin form becomes "/", but a query directly after the authority stays
  // "?y=1", with no slash put before it.
  const Row rows[] = {
      {"/x?y=1", "h.example", "h.example", "/x?y=1"},
      {"http://a.example/x?y=1", "h.example", "a.example", "/x?y=1"},
      {"https://a.example:8443", "h.example", "a.example:8443", "/"},
      {"http://a.example?y=1", "h.example", "a.example", "?y=1"},
      {"*", "h.example", "h.example", "*"},
  };
  for (const auto& row : rows) {
    Request req(bhttp::verb::get, row.target, 11);
    req.set(bhttp::field::host, row.host);
    EXPECT_EQ(RequestAuthority(req), row.authority) << row.target;
    EXPECT_EQ(SplitRequestTarget(row.target).originForm, row.originForm) << row.target;
  }
}

}  // namespace
}  // namespace vyn::http
