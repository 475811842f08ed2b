// The HTTP client over TLS against a real TLS server (openssl s_server) with a
// certificate from a CA the test makes: trusted only through SSL_CERT_FILE,
// and the host name checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/client.h"
#include "runtime/runtime.h"
#include "support/child_process.h"

namespace dravo::http {
namespace {

using namespace std::chrono_literals;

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

void Shell(const std::string& command) {
  ASSERT_EQ(std::system(("bash -c '" + command + "' >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA, and one server certificate per name set, signed by it.
class TlsServers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    Shell("cd " + dir_ +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
          " -keyout ca.key -out ca.pem -days 2 -subj /CN=dravo-test-ca");
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Starts a TLS server whose certificate names `alt_names` and returns its URL.
  std::string Serve(const std::string& name, const std::string& alt_names) {
    Shell("cd " + dir_ + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" +
          " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
          " && printf \"subjectAltName=" + alt_names + "\" > " + name + ".ext" +
          " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
          " -days 2 -out " + name + ".pem -extfile " + name + ".ext");
    int port = testing::FreeLoopbackPort();
    servers_.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        dir_ + "/" + name + ".pem", "-key", dir_ + "/" + name + ".key", "-www", "-quiet"}));
    EXPECT_TRUE(testing::WaitFor([&] { return Accepts(port); }, 10s));
    return "https://127.0.0.1:" + std::to_string(port) + "/";
  }

  std::string dir_;
  std::vector<std::unique_ptr<testing::ChildProcess>> servers_;
};

TEST_F(TlsServers, TrustedThroughTheNamedBundleOnly) {
  std::string url = Serve("good", "IP:127.0.0.1,DNS:localhost");
  setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  Response ok = Fetch(url);
  ASSERT_FALSE(ok.err) << ok.err->message;
  EXPECT_EQ(ok.status, 200);

  // The system's roots do not know the test CA.
  unsetenv("SSL_CERT_FILE");
  Response untrusted = Fetch(url);
  ASSERT_TRUE(untrusted.err);
  EXPECT_EQ(untrusted.failure, Failure::kSend);
  EXPECT_EQ(untrusted.err->message.rfind("SSL peer certificate or SSH remote key was not OK: ", 0),
            0u)
      << untrusted.err->message;
}

TEST_F(TlsServers, HostNameMustMatchTheCertificate) {
  std::string url = Serve("other", "DNS:other.example");
  setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  Response r = Fetch(url);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.failure, Failure::kSend);
  EXPECT_NE(r.err->message.find("127.0.0.1"), std::string::npos) << r.err->message;
}

}  // namespace
}  // namespace dravo::http
