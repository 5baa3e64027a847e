/*
 * Runs the agent with certificates made by openssl and checks HTTPS from outside with curl, nghttp
 * and a raw socket. The successful cases wait for the TLS log line, then retry requests until one
 * is answered, because the line can appear before the port accepts connections. The failing cases
 * wait for the exit status and look for the reason in the log. A curl status of 0 means that no
 * HTTP response came back, which is how a refused handshake shows.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/agent_process.hpp"

namespace vyn::testing {
namespace {

// A self-signed certificate for 127.0.0.1, made fresh for each run.
std::string makeCert(const std::string& dir) {
  std::string out;
  int rc = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                       dir + "/key.pem", "-out", dir + "/cert.pem"},
                      &out);
  EXPECT_EQ(rc, 0) << out;
  return dir;
}

TEST(TLS, ServesHTTPSFromCertificateFiles) {
  std::string dir = makeCert(TempDir());
  int port = FreePort();
  AgentProcess agent({{"API_KEY", "k"},
                      {"API_HOST", "127.0.0.1"},
                      {"TLS_CERT_FILE", dir + "/cert.pem"},
                      {"TLS_KEY_FILE", dir + "/key.pem"},
                      {"TLS_PORT", std::to_string(port)}},
                     dir);
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(agent.WaitForStderr("TLS enabled with custom certificates\n")) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("vyn-firewall-agent v0.1.1 starting on " + url + "\n"),
            std::string::npos);

  CurlResult r;
  // Tries up to 100 times and stops at the first 200. The self-signed certificate is its own trust
  // anchor, so curl verifies the server here instead of skipping the check.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = Curl({"--cacert", dir + "/cert.pem", url + "/api/health"});
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"agent":"vyn-firewall-agent","status":"ok","version":"0.1.1"})");

  // HTTP/2 is offered by ALPN; streams of one connection are served side by side.
  auto h2 = Curl({"--http2", "--cacert", dir + "/cert.pem", url + "/api/health"});
  EXPECT_EQ(h2.status, 200);
  // curl falls back to HTTP/1.1 when the server does not agree to HTTP/2, so a status of 200 alone
  // would not prove the protocol; the status line does.
  EXPECT_TRUE(h2.headers.starts_with("HTTP/2 200")) << h2.headers;
  auto denied = Curl({"--http2", "--cacert", dir + "/cert.pem", "-X", "POST", "--data-binary",
                      R"({"cidrs":[]})", url + "/api/smtp/block"});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"error":"Authorization header required","success":false})");
  std::string out;
  // Requests the same address 20 times over one connection and throws the bodies away; only the
  // exit status counts.
  EXPECT_EQ(RunCommand({"nghttp", "-n", "-m", "20", "--no-verify-peer", url + "/api/health"}, &out),
            0)
      << out;

  // Plain HTTP to the TLS port gets a readable refusal.
  std::string answer = RawExchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  // The refusal is sent unencrypted, and the same connection must also leave a handshake error in
  // the log, checked next.
  EXPECT_EQ(answer,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(agent.WaitForStderr("http: TLS handshake error from 127.0.0.1:"));

  // Only the certificates directory is made, the cache directory is not.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/certs"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/certs/autocert"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(TLS, MissingKeyFileIsAServerErrorAfterBinding) {
  // The certificate is valid and only the key path is wrong, so the error must name the missing
  // key file. The TLS line is still logged first, as the choice of mode comes before the files are
  // opened.
  std::string dir = makeCert(TempDir());
  AgentProcess agent({{"API_KEY", "k"},
                      {"TLS_CERT_FILE", dir + "/cert.pem"},
                      {"TLS_KEY_FILE", dir + "/missing.pem"},
                      {"TLS_PORT", std::to_string(FreePort())}},
                     dir);
  ASSERT_EQ(agent.Wait(), 1);
  std::string err = agent.Stderr();
  EXPECT_NE(err.find("TLS enabled with custom certificates\n"), std::string::npos);
  EXPECT_NE(err.find("Server error: server error: open " + dir + "/missing.pem: "),
            std::string::npos)
      << err;
}

TEST(TLS, MismatchedKeyIsAServerError) {
  // Each call makes a new key pair. Both files are well formed, but the certificate from one
  // directory does not belong to the key from the other, so the failure comes from comparing the
  // two.
  std::string a = makeCert(TempDir());
  std::string b = makeCert(TempDir());
  AgentProcess agent({{"API_KEY", "k"},
                      {"TLS_CERT_FILE", a + "/cert.pem"},
                      {"TLS_KEY_FILE", b + "/key.pem"},
                      {"TLS_PORT", std::to_string(FreePort())}},
                     a);
  ASSERT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("Server error: server error: tls: "), std::string::npos)
      << agent.Stderr();
}

// With TLS_CLIENT_CA_FILE the handshake needs a certificate from that CA, over HTTP/1.1 and
// HTTP/2 alike; the key is still required, and a refused client is logged with its address and
// the reason.
TEST(TLS, ClientCertificatesFromTheConfiguredCAOnly) {
  std::string dir = makeCert(TempDir());
  std::string error;
  // The two client certificates come from two separate authorities. The agent is given good-ca.pem
  // alone, so "other" is a proper certificate that must still be refused.
  ASSERT_TRUE(MakeClientCertificate(dir, "good", &error)) << error;
  ASSERT_TRUE(MakeClientCertificate(dir, "other", &error)) << error;
  int port = FreePort();
  AgentProcess agent({{"API_KEY", "k"},
                      {"API_HOST", "127.0.0.1"},
                      {"TLS_CERT_FILE", dir + "/cert.pem"},
                      {"TLS_KEY_FILE", dir + "/key.pem"},
                      {"TLS_CLIENT_CA_FILE", dir + "/good-ca.pem"},
                      {"TLS_PORT", std::to_string(port)}},
                     dir);
  ASSERT_TRUE(agent.WaitForStderr("TLS enabled with custom certificates\n")) << agent.Stderr();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/smtp/blocked";
  std::vector<std::string> trust = {"--cacert", dir + "/cert.pem"};
  // Puts the trusted server certificate first and adds a client certificate and key unless the
  // name is empty. The url is captured by reference, so assigning to it later changes where the
  // next call goes.
  auto with = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), trust.begin(), trust.end());
    if (!name.empty()) {
      args.insert(args.end(),
                  {"--cert", dir + "/" + name + ".pem", "--key", dir + "/" + name + ".key"});
    }
    args.push_back(url);
    return Curl(args);
  };
  for (std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    CurlResult r;
    // Stops at any HTTP answer rather than at 200, because without the key the expected answer is
    // 401. Using the good certificate for the retries keeps them out of the refusal counts checked
    // below.
    for (int i = 0; i < 100 && r.status == 0; ++i) r = with("good", {protocol});
    EXPECT_EQ(r.status, 401);  // through TLS, and the key is still required
    EXPECT_EQ(with("", {protocol}).status, 0);
    EXPECT_EQ(with("other", {protocol}).status, 0);
  }
  EXPECT_TRUE(agent.WaitForStderr("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_NE(agent.Stderr().find("tls: client didn't provide a certificate"), std::string::npos)
      << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("tls: failed to verify client certificate: "), std::string::npos)
      << agent.Stderr();
  // Each refusal is counted by its reason.
  url = "https://127.0.0.1:" + std::to_string(port) + "/api/metrics";
  // The metrics request needs both proofs as well: the certificate for the handshake and the key
  // for the route.
  CurlResult metrics = with("good", {"-H", "Authorization: Bearer k"});
  // Each protocol made one request without a certificate and one with the wrong one, so two
  // protocols give exactly 2 for each reason. Another refused call above would change these
  // numbers.
  EXPECT_NE(metrics.body.find("vyn_tls_client_certificates_refused_total{reason=\"missing\"} 2\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(
      metrics.body.find("vyn_tls_client_certificates_refused_total{reason=\"untrusted\"} 2\n"),
      std::string::npos)
      << metrics.body;
}

// Only the plain HTTP port is configured. A client CA would have no effect there, so the agent
// must stop with 78 instead of starting without the certificate check.
TEST(TLS, ClientCAWithoutHTTPSIsAConfigurationError) {
  AgentProcess agent({{"API_KEY", "k"},
                      {"API_PORT", std::to_string(FreePort())},
                      {"TLS_CLIENT_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"}});
  EXPECT_EQ(agent.Wait(), 78);
  EXPECT_NE(agent.Stderr().find("FATAL: Failed to load configuration: TLS_CLIENT_CA_FILE is set "
                                "but HTTPS is not"),
            std::string::npos)
      << agent.Stderr();
}

}  // namespace
}  // namespace vyn::testing
