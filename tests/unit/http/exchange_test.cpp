/*
 * Checks three decisions about an HTTP exchange with tables of inputs and expected results,
 * without a socket or a clock. Refusal judges a parsed head before the request goes on,
 * BodyRefusal turns an error met while reading the body into a response, and Conclude settles
 * whether an answer is written, whether the connection closes and by when the write must be done.
 * Each test builds its rows, runs them in one loop and compares the fields of the result. The
 * first and the last test print the row's label on failure.
 */
#include "http/exchange.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

using namespace std::chrono_literals;

// Versions are encoded as major times ten plus minor: 11 is HTTP/1.1, 10 is HTTP/1.0.
Request head(std::vector<std::pair<std::string, std::string>> fields, unsigned version = 11,
             std::string target = "/api/smtp/block") {
  Request req(bhttp::verb::post, target, version);
  // insert keeps fields of the same name side by side where set would replace them; the rows with
  // two Hosts or two Transfer-Encoding lines depend on it.
  for (auto& [k, v] : fields) req.insert(k, v);
  return req;
}

TEST(ExchangeRefusal, ParseFailuresAndFramingThatCouldSmuggleARequest) {
  Limits limits;
  // A round limit puts the boundary between two rows: a Content-Length of 1000 passes, 1001 gets
  // 413.
  limits.bodyLimit = 1000;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields host = {{"Host", "x"}};
  // Puts a valid Host in front, so that a row is refused for the field it adds and not for a
  // missing Host. Adding another Host this way makes the duplicate.
  auto with = [&](Fields more) {
    Fields all = host;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Row {
    std::string label;
    ParseFailure failure;
    Fields fields;
    unsigned version = 11;
    int status = 0;  // 0: the request goes on to the engine
    // Goes into Parsed as its last member. With false, the same empty field list that gets 400
    // under HTTP/1.1 is let through.
    bool http1 = true;
    std::string target = "/api/smtp/block";
  };
  // Members left out at the end of a row take the defaults above, so a short row means HTTP/1.1
  // and no refusal. In the Transfer-Encoding rows, one chunked at the very end passes; a coding in
  // front of it gets 501, since the body's end can still be found; a list that ends otherwise,
  // names chunked twice or has an empty element gets 400.
  const Row rows[] = {
      {"plain", ParseFailure::None, host},
      {"length at the limit", ParseFailure::None, with({{"Content-Length", "1000"}})},
      {"length over the limit", ParseFailure::None, with({{"Content-Length", "1001"}}), 11, 413},
      {"chunked", ParseFailure::None, with({{"Transfer-Encoding", "Chunked"}})},
      {"chunked with blanks", ParseFailure::None, with({{"Transfer-Encoding", " chunked\t"}})},
      {"coding before chunked", ParseFailure::None, with({{"Transfer-Encoding", "gzip, Chunked"}}),
       11, 501},
      {"coding alone", ParseFailure::None, with({{"Transfer-Encoding", "gzip"}}), 11, 400},
      {"not quite chunked", ParseFailure::None, with({{"Transfer-Encoding", "xchunked"}}), 11, 400},
      {"coding after chunked", ParseFailure::None,
       with({{"Transfer-Encoding", "chunked, identity"}}), 11, 400},
      {"chunked twice", ParseFailure::None, with({{"Transfer-Encoding", "chunked, chunked"}}), 11,
       400},
      {"chunked twice around a coding", ParseFailure::None,
       with({{"Transfer-Encoding", "chunked, gzip, chunked"}}), 11, 400},
      {"chunked on two lines", ParseFailure::None,
       with({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), 11, 400},
      {"coding on a second line", ParseFailure::None,
       with({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}), 11, 400},
      {"empty element after", ParseFailure::None, with({{"Transfer-Encoding", "chunked,"}}), 11,
       400},
      {"empty element before", ParseFailure::None, with({{"Transfer-Encoding", ",chunked"}}), 11,
       400},
      {"empty value", ParseFailure::None, with({{"Transfer-Encoding", ""}}), 11, 400},
      {"HTTP/1.0 with a coding", ParseFailure::None, with({{"Transfer-Encoding", "chunked"}}), 10,
       400},
      {"no Host", ParseFailure::None, {}, 11, 400},
      {"no Host in HTTP/1.0", ParseFailure::None, {}, 10},
      {"two Hosts", ParseFailure::None, with({{"Host", "x"}}), 11, 400},
      {"two Hosts in HTTP/1.0", ParseFailure::None, with({{"Host", "x"}}), 10, 400},
      {"invalid Host", ParseFailure::None, {{"Host", "name@evil.example"}}, 11, 400},
      {"absolute form", ParseFailure::None, host, 11, 0, true, "http://a.example:8080/x"},
      {"absolute form with user information", ParseFailure::None, host, 11, 400, true,
       "http://name@evil.example/x"},
      {"HTTP/2 has no Host field", ParseFailure::None, {}, 11, 0, false},
      {"body too large", ParseFailure::BodyTooLarge, {}, 11, 413},
      {"head too large", ParseFailure::HeaderTooLarge, {}, 11, 431},
      {"other major version", ParseFailure::VersionNotSupported, {}, 11, 505},
      {"malformed", ParseFailure::Malformed, {}, 11, 400},
  };
  for (const auto& row : rows) {
    Request req = head(row.fields, row.version, row.target);
    // After a failed parse there is no request to look at, so Refusal gets a null pointer and must
    // decide from the failure alone. Keep-alive is set to true, so the close expected below cannot
    // come from the client's own wish.
    Parsed parsed{row.failure, row.failure == ParseFailure::None ? &req : nullptr, true, row.http1};
    auto refused = Refusal(parsed, limits);
    if (row.status == 0) {
      EXPECT_FALSE(refused) << row.label;
      continue;
    }
    // Stops the test here when there is no refusal, because the lines below dereference it.
    ASSERT_TRUE(refused) << row.label;
    EXPECT_EQ(refused->status, row.status) << row.label;
    // Every refusal ends the connection: what follows on it cannot be trusted to be framed.
    EXPECT_TRUE(refused->closeConnection) << row.label;
    // Both ways to 413, the declared length and the parser's own failure, must carry the
    // configured body.
    if (row.status == 413) {
      EXPECT_EQ(refused->body, limits.tooLargeBody);
    }
  }
}

TEST(ExchangeBodyRefusal, ByTheErrorsKind) {
  Limits limits;
  struct Row {
    ErrorKind kind;
    int status;
    std::string body;
    bool suppress;
  };
  // The bodies for TooLarge and Busy are taken from the limits, the others are fixed text. Closed
  // is the one kind with nobody left to answer: its response is suppressed and has no body.
  const Row rows[] = {
      {ErrorKind::TooLarge, 413, limits.tooLargeBody, false},
      {ErrorKind::FieldsTooLarge, 431, "431 Request Header Fields Too Large", false},
      {ErrorKind::Busy, 503, limits.busyBody, false},
      {ErrorKind::Invalid, 400, "400 Bad Request", false},
      {ErrorKind::Closed, 499, "", true},
  };
  for (const auto& row : rows) {
    Response r = BodyRefusal(Error("x", row.kind), limits);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.suppress, row.suppress);
    EXPECT_TRUE(r.closeConnection);
  }
}

TEST(ExchangeConclude, WhatBecomesOfTheConnection) {
  Limits limits;
  // A time away from the epoch, so that a deadline counted from a default TimePoint would not
  // match.
  const TimePoint now = TimePoint(1h);
  struct Row {
    std::string name;
    bool keepAlive, closeAsked, shutting, gone, suppress;
    UnreadBody unread;
    bool answered, closed;
  };
  // Apart from the unread body, a row departs from the plain keep-alive case in one flag, which
  // shows that each reason is enough by itself. An unread rest of 100 bytes leaves the connection
  // open, 65537 bytes close it, and so does a rest of unknown length (nullopt).
  const Row rows[] = {
      {"keep-alive", true, false, false, false, false, {}, true, false},
      {"client asked to close", false, false, false, false, false, {}, true, true},
      {"answer asks to close", true, true, false, false, false, {}, true, true},
      {"shutting down", true, false, true, false, false, {}, true, true},
      {"small unread rest is drained", true, false, false, false, false, {true, 100}, true, false},
      {"large unread rest", true, false, false, false, false, {true, 64 * 1024 + 1}, true, true},
      {"unread chunked body", true, false, false, false, false, {true, std::nullopt}, true, true},
      {"client gone", true, false, false, true, false, {}, false, true},
      {"suppressed", true, false, false, false, true, {}, false, true},
  };
  for (const auto& row : rows) {
    Response r;
    r.closeConnection = row.closeAsked;
    r.suppress = row.suppress;
    // The head can stay empty: the client's wish about the connection reaches Conclude through
    // Parsed's keepAlive.
    Request req = head({});
    Parsed parsed{ParseFailure::None, &req, row.keepAlive};
    Outcome out = Conclude(r, parsed, row.gone, row.shutting, row.unread, now, limits);
    EXPECT_EQ(out.answer.has_value(), row.answered) << row.name;
    EXPECT_EQ(out.close, row.closed) << row.name;
    // However long the handler took, writing the answer gets the whole write timeout.
    EXPECT_EQ(out.writeDeadline, now + limits.writeTimeout) << row.name;
  }
}

}  // namespace
}  // namespace vyn::http
