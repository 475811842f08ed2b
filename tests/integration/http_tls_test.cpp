// The HTTP client over TLS against a real TLS server (openssl s_server) with
// certificates of the test CA: trusted only through SSL_CERT_FILE, never a
// certificate the CA did not issue, and the host name checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/servers.h"

namespace dravo::http {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;

// Runs single requests through Perform against openssl server processes and checks which
// certificates the client accepts. Serve starts a server and waits for its port, the test points
// SSL_CERT_FILE at a bundle or unsets it, and Fetch then makes the call. That variable belongs to
// the whole process, so it must be set before the Fetch it is meant for and cleared after each
// test.
Response Fetch(std::string url) {
  Response out;
  Request request;
  request.url = std::move(url);
  request.timeout = 10s;
  runtime::RunUntilDone([](Request r, Response* o) -> Task<void> {
    *o = co_await Perform(std::move(r));
  }(std::move(request), &out));
  return out;
}

// Tries a bare TCP connection and closes it without a TLS handshake, so it tells whether the
// server listens, not whether its certificate is good.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class TlsServers : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Starts a TLS server with the certificate and returns its URL.
  std::string Serve(const std::string& cert, const std::string& key) {
    int port = testing::FreeLoopbackPort();
    servers_.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        cert, "-key", key, "-www", "-quiet"}));
    // The child process needs a moment before it listens; without this wait the first Fetch could
    // fail with a refused connection instead of a certificate error.
    EXPECT_TRUE(testing::WaitFor([&] { return Accepts(port); }, 10s));
    return "https://127.0.0.1:" + std::to_string(port) + "/";
  }

  // Holds the servers for the length of the test, since the URLs that Serve returned are used
  // after it has returned.
  std::vector<std::unique_ptr<testing::ChildProcess>> servers_;
};

TEST_F(TlsServers, TrustedThroughTheNamedBundleOnly) {
  const TestCa& ca = TestCa::Shared();
  const std::string url = Serve(ca.cert_file(), ca.key_file());
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  Response ok = Fetch(url);
  ASSERT_FALSE(ok.err) << ok.err->message;
  EXPECT_EQ(ok.status, 200);

  const std::string untrusted_url = Serve(ca.untrusted_cert_file(), ca.untrusted_key_file());
  struct Case {
    std::string name;
    std::string url;
    bool with_bundle;
  };
  // The first case reuses the server that was just accepted and changes only the bundle. It must
  // fail although the earlier call succeeded, so neither the old trust setting nor a kept
  // connection may carry over. The second keeps the bundle and changes the certificate.
  const std::vector<Case> cases = {
      {"system roots only", url, false},  // they do not know the test CA
      {"certificate the CA did not issue", untrusted_url, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_bundle) {
      setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Response r = Fetch(c.url);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_TRUE(r.err->message.starts_with("SSL peer certificate or SSH remote key was not OK: "))
        << r.err->message;
  }
}

TEST_F(TlsServers, HostNameMustMatchTheCertificate) {
  const TestCa& ca = TestCa::Shared();
  // Issued by the trusted CA, but for another name.
  const std::string base = testing::MakeTempDir() + "/other";
  // Has to exist before the signing step below, which reads it to put the name into the
  // certificate.
  testing::WriteFile(base + ".ext", "subjectAltName=DNS:other.example\n");
  testing::RunProgram({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-noenc", "-subj", "/CN=other.example",
                       "-keyout", base + ".key", "-out", base + ".csr"});
  testing::RunProgram({"/usr/bin/openssl", "x509", "-req", "-in", base + ".csr", "-CA",
                       ca.ca_file(), "-CAkey", ca.dir() + "/ca.key", "-CAcreateserial", "-days",
                       "2", "-out", base + ".pem", "-extfile", base + ".ext"});
  const std::string url = Serve(base + ".pem", base + ".key");
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  Response r = Fetch(url);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.failure, Failure::kSend);
  EXPECT_NE(r.err->message.find("'127.0.0.1'"), std::string::npos) << r.err->message;
}

}  // namespace
}  // namespace dravo::http
