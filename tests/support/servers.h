// Fixtures for the project's substitute servers (sim-exchange, log-sink) started as child
// processes on loopback, a test certificate authority made with the openssl CLI, and a
// tiny blocking HTTP/1.1 client for their control endpoints and for byte-exact exchanges.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace dravo::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A raw TCP connection to 127.0.0.1 for tests that look at bytes on the wire.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port);  // throws when the connection is refused
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool Send(const std::string& bytes);
  // Reads until `done(everything received so far)` holds, the peer closes or `timeout`
  // passes; returns everything received on this connection so far.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout);
  // Reads whatever arrives within `timeout`.
  std::string ReadFor(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }  // the peer closed (or reset) the connection
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

struct HttpResponse {
  int status = 0;    // 0: no complete answer head arrived
  std::string head;  // status line and headers, without the blank line
  std::string body;
  bool complete = false;  // the whole body announced by Content-Length arrived

  // The first value of a header, by name without case; empty when absent.
  std::string Header(const std::string& name) const;
};

// One request on a new connection; Content-Length is added when `body` is not empty or the
// method is POST. Waits for one whole answer (by Content-Length, or until the peer closes).
HttpResponse HttpCall(int port, const std::string& method, const std::string& target,
                      const std::string& body = "", const Headers& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct ProgramResult {
  int status = -1;  // exit status; 128 + signal when killed (also after `timeout`)
  std::string out;
  std::string err;
};
// Runs a program (argv[0] is a path, e.g. /usr/bin/curl) to its end, or kills it after
// `timeout`.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Base64(HMAC-SHA256(key, message)) computed by the openssl CLI, independently of any code
// of the project.
std::string OpenSslHmacSha256Base64(const std::string& key, const std::string& message);

// A certificate authority and certificates made with the openssl CLI in a temporary
// folder: a server certificate for 127.0.0.1 and localhost signed by the CA, an
// "untrusted" self-signed one for the same names that the CA did not issue, one the CA
// issued for another name only (other.example), and a client certificate it issued.
class TestCa {
 public:
  TestCa();
  ~TestCa();  // removes the folder
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  // One CA for the whole test program (made on first use).
  static const TestCa& Shared();

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }  // for SSL_CERT_FILE / --cacert
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& untrusted_cert_file() const { return untrusted_cert_file_; }
  const std::string& untrusted_key_file() const { return untrusted_key_file_; }
  const std::string& other_name_cert_file() const { return other_name_cert_file_; }
  const std::string& other_name_key_file() const { return other_name_key_file_; }
  const std::string& client_cert_file() const { return client_cert_file_; }
  const std::string& client_key_file() const { return client_key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_, untrusted_cert_file_, untrusted_key_file_;
  std::string other_name_cert_file_, other_name_key_file_, client_cert_file_, client_key_file_;
};

struct SimExchangeOptions {
  std::string api_key = "sim-api-key";
  std::string secret_key = "sim-secret-key";
  std::string passphrase = "sim-passphrase";
  // Both set: the exchange port speaks HTTPS with these files (see TestCa).
  std::string tls_cert{};
  std::string tls_key{};
  std::vector<std::string> extra_args{};  // e.g. {"--rate-limits"}
  std::vector<std::string> env{};         // further "K=V" entries for its environment
};

// A fault for POST /_sim/fault; empty and zero members are left out of the request.
struct SimFault {
  // delay, hang, hang_body, truncate, html, empty, status, wrong_shape, huge, refuse, body
  std::string mode{};
  std::string path{};     // e.g. "/api/v5/market/candles"; empty: any path
  std::string inst_id{};  // empty: any instrument
  std::int64_t ms = 0;
  int status = 0;
  std::int64_t bytes = 0;
  std::string body{};          // mode body: the answer's exact body
  std::string content_type{};  // mode body: empty for application/json
  int count = 0;               // 0: until reset
};

// The counts of one rate-limited path since reset.
struct SimLimitStats {
  std::int64_t seen = 0;            // requests that arrived
  std::int64_t refused = 0;         // answered 429 / 50011 (only with --rate-limits)
  std::int64_t busiest = 0;         // the most that arrived within one 2 s window
  std::int64_t most_in_flight = 0;  // the most being answered at one time
};

struct SimStats {
  std::int64_t connections = 0;  // connections that carried an exchange request since reset
  std::int64_t requests = 0;     // exchange requests since reset
  std::int64_t accepted = 0;     // TCP connections accepted on the exchange port since start
  SimLimitStats candles;         // /api/v5/market/candles
};

// sim-exchange on 127.0.0.1 with a free port. Control requests go to a separate plain-HTTP
// control port, so they never show in the exchange port's connections or records.
class SimExchange {
 public:
  explicit SimExchange(SimExchangeOptions options = {});
  ~SimExchange();  // stops the server; its folder is kept only when the test failed

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // "http://127.0.0.1:PORT", or https with TLS.
  std::string base_url() const;
  const SimExchangeOptions& options() const { return options_; }
  const std::string& log_path() const { return log_path_; }  // the --log JSON lines
  const std::string& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }

  std::int64_t AddFault(const SimFault& fault);  // returns its id
  void Reset();                                  // faults, records and counters
  // Recorded exchange requests, oldest first: {"seq","connection","time_ms","method",
  // "target","headers":{...},"body","status","fault","auth"}.
  boost::json::array Requests();
  SimStats Stats();

 private:
  boost::json::value Control(const std::string& method, const std::string& target,
                             const std::string& body = "");

  SimExchangeOptions options_;
  std::string dir_, log_path_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int control_port_ = 0;
};

// log-sink on 127.0.0.1 with a free port, recording into a file of its temporary folder.
class LogSink {
 public:
  // `mode` is "ok", "500" or "stall".
  explicit LogSink(const std::string& mode = "ok", std::vector<std::string> extra_args = {});
  ~LogSink();  // stops the server; its folder is kept only when the test failed

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT", the form DRAVO_FluentBitUrl takes
  const std::string& out_path() const { return out_path_; }
  ChildProcess& process() { return *process_; }

  // Recorded requests, oldest first: {"time","connection","method","path","tag",
  // "content_type" (null when absent),"expect" (when sent),"body","status","replies"}.
  std::vector<boost::json::object> Records() const;
  // Waits until at least `count` requests are recorded; false on time-out.
  bool WaitForRecords(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void SetMode(const std::string& mode);

 private:
  std::string dir_, out_path_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace dravo::testing
