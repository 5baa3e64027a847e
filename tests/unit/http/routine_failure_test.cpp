/*
 * Checks which connection failures RoutineFailure counts as routine, once for error codes from the
 * network and TLS layers and once for ErrorKind values. Both forms also take a timedOut flag, and
 * a hang-up that is otherwise routine stops being so when the flag is set.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "http/server.hpp"

namespace vyn::http {
namespace {

namespace asio = boost::asio;

// Packs library and reason into one number, with the middle argument 0, and puts it under Asio's
// SSL category, so that a row can name an OpenSSL reason directly.
boost::system::error_code sslReason(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

// What scanners and stray clients do to a public TLS port is routine; what an operator must
// see (a stalled client, a certificate the server cannot use, a client refused for its
// certificate) is not.
TEST(RoutineFailure, ByCode) {
  struct Row {
    const char* name;
    boost::system::error_code ec;
    bool timedOut, routine;
  };
  // eof appears twice with only the flag changed: routine when false, not routine when true. A
  // code of no special meaning here, such as operation_aborted, counts as not routine.
  const Row rows[] = {
      {"hung up", asio::error::eof, false, true},
      {"hung up mid-record", asio::ssl::error::stream_truncated, false, true},
      {"reset", asio::error::connection_reset, false, true},
      {"broken pipe", asio::error::broken_pipe, false, true},
      {"cut off at the deadline", asio::error::eof, true, false},
      {"old TLS versions only", sslReason(SSL_R_UNSUPPORTED_PROTOCOL), false, true},
      {"no protocol of ours", sslReason(SSL_R_NO_APPLICATION_PROTOCOL), false, true},
      {"not TLS", sslReason(SSL_R_WRONG_VERSION_NUMBER), false, true},
      {"plain HTTP", sslReason(SSL_R_HTTP_REQUEST), false, true},
      {"no shared cipher", sslReason(SSL_R_NO_SHARED_CIPHER), false, false},
      {"no client certificate", sslReason(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE), false, false},
      {"untrusted client", sslReason(SSL_R_CERTIFICATE_VERIFY_FAILED), false, false},
      {"anything else", asio::error::operation_aborted, false, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RoutineFailure(row.ec, row.timedOut), row.routine) << row.name;
}

// Closed follows the same rule as eof above; Internal and Invalid are not routine even without a
// timeout.
TEST(RoutineFailure, ByKind) {
  EXPECT_TRUE(RoutineFailure(ErrorKind::Unserved, false));
  EXPECT_TRUE(RoutineFailure(ErrorKind::Closed, false));
  EXPECT_FALSE(RoutineFailure(ErrorKind::Closed, true));
  EXPECT_FALSE(RoutineFailure(ErrorKind::Internal, false));
  EXPECT_FALSE(RoutineFailure(ErrorKind::Invalid, false));
}

}  // namespace
}  // namespace vyn::http
