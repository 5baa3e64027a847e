/*
 * Checks the decisions around one HTTP exchange without a socket: whether a parsed head is
 * refused, what answer a failed body read gets, and whether the connection survives the answer.
 * Requests come from head, and the expected limits and texts are read from a Limits value, so
 * changed defaults don't break the tables. A refusal or a failed body read closes the connection;
 * after a normal answer, Conclude weighs several conditions.
 */
#include "api/http/exchange.hpp"

#include <gtest/gtest.h>

namespace vyn::http {
namespace {

using namespace std::chrono_literals;

// Uses insert rather than set, so that a repeated field stays in the request twice, as the row
// with two Transfer-Encoding fields needs. Version 11 means HTTP/1.1 and 10 means HTTP/1.0.
Request head(std::vector<std::pair<std::string, std::string>> fields, unsigned version = 11) {
  Request req(bhttp::verb::post, "/api/smtp/block", version);
  for (auto& [k, v] : fields) req.insert(k, v);
  return req;
}

TEST(ExchangeRefusal, ParseFailuresAndFramingThatCouldSmuggleARequest) {
  Limits limits;
  limits.bodyLimit = 1000;
  struct Row {
    ParseFailure failure;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned version;
    int status;  // 0: the request goes on to the engine
  };
  // The body limit is inclusive: 1000 passes and 1001 gets 413. A Transfer-Encoding passes only if
  // its last coding is exactly chunked, in either case of letters. Two fields count as one list,
  // so chunked followed by gzip ends in gzip and gets 400. On HTTP/1.0 even plain chunked is
  // refused.
  const Row rows[] = {
      {ParseFailure::None, {}, 11, 0},
      {ParseFailure::None, {{"Content-Length", "1000"}}, 11, 0},
      {ParseFailure::None, {{"Content-Length", "1001"}}, 11, 413},
      {ParseFailure::None, {{"Transfer-Encoding", "chunked"}}, 11, 0},
      {ParseFailure::None, {{"Transfer-Encoding", "gzip, Chunked"}}, 11, 0},
      {ParseFailure::None, {{"Transfer-Encoding", "gzip"}}, 11, 400},
      {ParseFailure::None, {{"Transfer-Encoding", "xchunked"}}, 11, 400},
      {ParseFailure::None, {{"Transfer-Encoding", "chunked, identity"}}, 11, 400},
      {ParseFailure::None,
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       11,
       400},
      {ParseFailure::None, {{"Transfer-Encoding", "chunked"}}, 10, 400},
      {ParseFailure::BodyTooLarge, {}, 11, 413},
      {ParseFailure::HeaderTooLarge, {}, 11, 431},
      {ParseFailure::Malformed, {}, 11, 400},
  };
  for (const auto& row : rows) {
    Request req = head(row.fields, row.version);
    // A failed parse has no request to point to, so Refusal must decide from the failure alone.
    // Keep-alive is set in each row, which shows that a refusal closes the connection even so.
    Parsed parsed{row.failure, row.failure == ParseFailure::None ? &req : nullptr, true};
    auto refused = Refusal(parsed, limits);
    std::string label = row.fields.empty() ? "" : row.fields.back().second;
    if (row.status == 0) {
      EXPECT_FALSE(refused) << label;
      continue;
    }
    ASSERT_TRUE(refused) << label;
    EXPECT_EQ(refused->status, row.status) << label;
    // Every refusal ends the connection: what follows on it cannot be trusted to be framed.
    EXPECT_TRUE(refused->closeConnection) << label;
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
  // A closed peer gets no answer at all: 499 only marks the outcome, and suppress keeps it from
  // being written.
  const Row rows[] = {
      {ErrorKind::TooLarge, 413, limits.tooLargeBody, false},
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
  // A fixed time lets the write deadline be compared exactly.
  const TimePoint now = TimePoint(1h);
  struct Row {
    std::string name;
    bool keepAlive, closeAsked, shutting, gone, suppress;
    UnreadBody unread;
    bool answered, closed;
  };
  // An unread rest of 100 bytes leaves the connection open, while 65537 bytes close it. A chunked
  // rest has no known length, given as nullopt, and closes it too.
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
    Request req = head({});
    Parsed parsed{ParseFailure::None, &req, row.keepAlive};
    // Each closing row changes one condition from the plain keep-alive row, so a failure points at
    // the condition that was ignored.
    Outcome out = Conclude(r, parsed, row.gone, row.shutting, row.unread, now, limits);
    EXPECT_EQ(out.answer.has_value(), row.answered) << row.name;
    EXPECT_EQ(out.close, row.closed) << row.name;
    // However long the handler took, writing the answer gets the whole write timeout.
    EXPECT_EQ(out.writeDeadline, now + limits.writeTimeout) << row.name;
  }
}

}  // namespace
}  // namespace vyn::http
