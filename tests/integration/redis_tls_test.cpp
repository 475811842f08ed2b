// The Redis client over TLS against real TLS-only redis-servers with a test
// CA: commands and blocking moves served, large replies read whole, and every
// certificate that must be refused refused with its cause and nothing sent
// in plain text; client certificates, and the trust store of SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace dravo::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::RedisTls;
using testing::TestCa;

// The braces fill RedisTls by position, so this order must follow its fields. The client pair goes
// in whether or not require_client is set.
RedisTls ServerTls(const std::string& cert, const std::string& key, bool require_client = false) {
  const TestCa& ca = TestCa::Shared();
  return RedisTls{
      cert, key, ca.ca_file(), require_client, ca.client_cert_file(), ca.client_key_file(), ""};
}

// Password and index keep their defaults; a test that needs them sets them on the returned config.
// Callers brace `files` as CA file, client certificate and client key, with empty strings where
// there is no client pair.
ServerConfig TlsConfig(const std::string& address, TlsFiles files) {
  ServerConfig config;
  config.address = address;
  config.tls = true;
  config.tls_files = std::move(files);
  return config;
}

// PING on a new client of `config`: "PONG", or the error.
std::string Ping(const ServerConfig& config) {
  std::string got;
  // The coroutine takes its data as parameters, which are copied into its frame; captures would
  // stay behind in the lambda object. `out` refers to `got`, which outlives the run.
  runtime::RunUntilDone([](ServerConfig c, std::string& out) -> Task<void> {
    Client client(std::move(c), Timeouts{2s, 2s});
    auto pong = co_await client.Ping();
    out = pong.err ? pong.err->message : pong.value;
  }(config, got));
  return got;
}

// Sets a variable for one scope, then puts the old value back, or unsets the variable if it had
// none. Only the pointer to the name is kept, so the name must outlive the object, as a string
// literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, since that may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RedisTls, ATlsOnlyServerServesCommandsBlockingMovesAndLargeReplies) {
  const TestCa& ca = TestCa::Shared();
  RedisServerOptions options;
  options.password = "tls-s3cret";
  options.tls = ServerTls(ca.cert_file(), ca.key_file());
  RedisServer server(options);
  ServerConfig config = TlsConfig(server.address(), {ca.ca_file(), "", ""});
  config.password = "tls-s3cret";
  // The same 3 goes to Cli below, so that check looks where the client wrote.
  config.index = 3;
  runtime::RunUntilDone([](ServerConfig c, const RedisServer& s) -> Task<void> {
    Client client(std::move(c), Timeouts{2s, 2s});
    EXPECT_FALSE(co_await client.LPush("q", "one"));
    auto moved = co_await client.BLMove("q", "p", End::kRight, End::kLeft, 1, 1024);
    EXPECT_FALSE(moved.err) << moved.err->message;
    EXPECT_EQ(moved.value, "one");
    EXPECT_EQ(s.Cli({"LRANGE", "p", "0", "-1"}, 3), "one");
    // Many TLS records in one reply, and many commands in one write.
    const std::string big(40000, 'x');
    // An element of 40000 bytes exceeds the 16384 that one TLS record may carry, so it needs at
    // least three records, and the 50 together make a reply of about 2 MB.
    std::vector<Task<Err>> pushes;
    for (int i = 0; i < 50; i++) pushes.push_back(client.LPush("big", big));
    for (auto& push : pushes) EXPECT_FALSE(co_await std::move(push));
    auto all = co_await client.LRange("big", 0, 49, 64 * 1024);
    EXPECT_FALSE(all.err) << all.err->message;
    EXPECT_EQ(all.value.size(), 50u);
    for (const auto& element : all.value) EXPECT_EQ(element, big);
  }(config, server));
}

// What the server's port received from a client that meant to speak TLS: a
// plain listener that keeps the first bytes and closes.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back after
    // the bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and the members are set, so a client can connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Bounded at 10 seconds, so a join ends even if no client ever connects.
      if (::poll(&p, 1, 10000) != 1) return;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      // Reading stops at the first 100 ms of silence, at the client's close, or after 20 reads of
      // up to 4096 bytes.
      for (int i = 0; i < 20; i++) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 100) != 1) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      ::close(conn);
    });
  }
  ~RecordingListener() {
    // Joined before the close because the thread polls and accepts on fd_; destroying a thread
    // that is still joinable would also end the process.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Received() {
    // The join is what makes received_ readable without a lock: the thread has stopped writing by
    // then. A second call finds nothing to join and returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(RedisTls, CertificatesThatMustBeRefusedAreRefusedWithTheirCause) {
  const TestCa& ca = TestCa::Shared();
  struct Case {
    std::string cert, key, host, want;
  } cases[] = {
      {ca.untrusted_cert_file(), ca.untrusted_key_file(), "127.0.0.1",
       "certificate verify failed: self-signed certificate"},
      {ca.other_name_cert_file(), ca.other_name_key_file(), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {ca.other_name_cert_file(), ca.other_name_key_file(), "localhost",
       "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    RedisServerOptions options;
    options.tls = ServerTls(c.cert, c.key);
    // The self-signed certificate is its own CA.
    if (c.cert == ca.untrusted_cert_file()) options.tls->cli_ca_file = c.cert;
    RedisServer server(options);
    // The host comes from the case, not from the server, so one certificate is checked against an
    // IP address and against a DNS name, each with its own message.
    const std::string address = c.host + ":" + std::to_string(server.port());
    ServerConfig config = TlsConfig(address, {ca.ca_file(), "", ""});
    // These servers are given no password; this one is a marker that must not turn up in the error
    // text.
    config.password = "never-sent";
    const std::string got = Ping(config);
    EXPECT_EQ(got, "tls handshake with " + address + ": " + c.want) << c.cert;
    EXPECT_EQ(got.find("never-sent"), std::string::npos);
  }
  // A plain server on the port: the client's first bytes are a TLS handshake,
  // never the AUTH it would send in plain text.
  RecordingListener plain;
  ServerConfig config =
      TlsConfig("127.0.0.1:" + std::to_string(plain.port()), {ca.ca_file(), "", ""});
  config.password = "never-sent";
  const std::string got = Ping(config);
  EXPECT_NE(got.find("tls handshake with 127.0.0.1:"), std::string::npos) << got;
  const std::string received = plain.Received();
  // Ends the test here if too little arrived, since received[0] is read next.
  ASSERT_GE(received.size(), 3u);
  // 0x16 is the content type of a handshake in the first byte of a TLS record.
  EXPECT_EQ(received[0], '\x16') << "not a TLS handshake record";
  EXPECT_EQ(received.find("never-sent"), std::string::npos);
  EXPECT_EQ(received.find("AUTH"), std::string::npos);
}

TEST(RedisTls, AServerThatAsksForAClientCertificateServesOursAndRefusesNone) {
  const TestCa& ca = TestCa::Shared();
  RedisServerOptions options;
  options.tls = ServerTls(ca.cert_file(), ca.key_file(), /*require_client=*/true);
  RedisServer server(options);
  EXPECT_EQ(Ping(TlsConfig(server.address(),
                           {ca.ca_file(), ca.client_cert_file(), ca.client_key_file()})),
            "PONG");
  // The same server as above, so the missing client pair is the only difference between the two
  // pings.
  const std::string refused = Ping(TlsConfig(server.address(), {ca.ca_file(), "", ""}));
  EXPECT_NE(refused.find("certificate required"), std::string::npos) << refused;
}

TEST(RedisTls, WithoutACaFileTheTrustStoreOfSslCertFileIsUsed) {
  const TestCa& ca = TestCa::Shared();
  RedisServerOptions options;
  options.tls = ServerTls(ca.cert_file(), ca.key_file());
  RedisServer server(options);
  {
    // The inner block ends this setting before the next one begins, so each ping sees just one
    // bundle.
    ScopedEnv trust("SSL_CERT_FILE", ca.ca_file());
    EXPECT_EQ(Ping(TlsConfig(server.address(), {})), "PONG");
  }
  {
    // Another bundle trusted: the test CA's server is not.
    ScopedEnv trust("SSL_CERT_FILE", ca.untrusted_cert_file());
    // Ping builds a new Client, and this must fail although the same server was accepted above:
    // the trust store has to follow the variable as it is now, not as it was for the first ping.
    const std::string got = Ping(TlsConfig(server.address(), {}));
    EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace dravo::redis
