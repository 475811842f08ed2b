#include "support/servers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace dravo::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOpenSsl = "/usr/bin/openssl";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Value of `name` in a head of "Name: value" lines; empty when absent.
std::string HeadValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != Lower(name)) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

// Fills `response` from the bytes received so far; true once the answer is whole.
bool ParseResponse(const std::string& bytes, bool closed, HttpResponse& response) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  response.head = bytes.substr(0, end);
  response.status = 0;
  if (response.head.rfind("HTTP/1.", 0) == 0 && response.head.size() >= 12) {
    response.status = std::atoi(response.head.substr(9, 3).c_str());
  }
  response.body = bytes.substr(end + 4);
  std::string length = HeadValue(response.head, "Content-Length");
  if (length.empty()) {
    response.complete = closed;
    return closed;
  }
  auto expected = static_cast<std::size_t>(std::stoull(length));
  if (response.body.size() > expected) response.body.resize(expected);
  response.complete = response.body.size() == expected;
  return response.complete;
}

// Reads stdout of a starting server until it printed the lines with `labels`; returns
// the port of each, in order.
std::vector<int> WaitForAnnouncements(const std::string& name, ChildProcess& process,
                                      const std::string& stdout_path,
                                      const std::string& stderr_path,
                                      const std::vector<std::string>& labels) {
  std::vector<int> ports(labels.size(), 0);
  auto parse = [&] {
    std::istringstream lines(ReadFile(stdout_path));
    std::string line;
    while (std::getline(lines, line)) {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string prefix = labels[i] + " 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) ports[i] = std::atoi(line.c_str() + prefix.size());
      }
    }
    for (int port : ports) {
      if (port == 0) return false;
    }
    return true;
  };
  bool ok = WaitFor([&] { return parse() || !process.Running(); }, std::chrono::seconds(10));
  if (!ok || !parse()) {
    throw std::runtime_error(name + " did not start: " + ReadFile(stderr_path));
  }
  return ports;
}

void RemoveUnlessFailed(const std::string& dir) {
  if (dir.empty() || ::testing::Test::HasFailure()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

boost::json::value ParseJson(const std::string& text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // recorded bodies are whatever the client sent
  return boost::json::parse(text, {}, options);
}

}  // namespace

// ---- LoopbackConnection -------------------------------------------------------------

LoopbackConnection::LoopbackConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) close(fd_);
}

bool LoopbackConnection::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string LoopbackConnection::ReadUntil(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (!closed_ && !done(received_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return received_;
}

std::string LoopbackConnection::ReadFor(std::chrono::milliseconds timeout) {
  return ReadUntil([](const std::string&) { return false; }, timeout);
}

// ---- HttpCall -------------------------------------------------------------------------

std::string HttpResponse::Header(const std::string& name) const { return HeadValue(head, name); }

HttpResponse HttpCall(int port, const std::string& method, const std::string& target,
                      const std::string& body, const Headers& headers,
                      std::chrono::milliseconds timeout) {
  LoopbackConnection connection(port);
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  HttpResponse response;
  if (!connection.Send(request)) return response;
  connection.ReadUntil(
      [&](const std::string& bytes) { return ParseResponse(bytes, false, response); }, timeout);
  ParseResponse(connection.received(), connection.closed(), response);
  return response;
}

// ---- openssl CLI ------------------------------------------------------------------------

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  static std::atomic<int> counter{0};
  static const std::string dir = MakeTempDir();
  std::string out = dir + "/out-" + std::to_string(++counter);
  std::string err = out + ".err";
  ProgramResult result;
  {
    ChildProcess process(argv, {}, out, err);
    result.status = process.Wait(timeout);
    if (result.status < 0) {
      process.Kill();
      result.status = 128 + SIGKILL;
    }
  }
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

namespace {

// Runs the openssl CLI; throws when it fails, since nothing can go on without its output.
std::string OpenSsl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenSsl);
  ProgramResult result = RunProgram(args);
  if (result.status != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed (status " +
                             std::to_string(result.status) + "): " + result.err);
  }
  return result.out;
}

}  // namespace

std::string OpenSslHmacSha256Base64(const std::string& key, const std::string& message) {
  static std::atomic<int> counter{0};
  static const std::string dir = MakeTempDir();
  std::string base = dir + "/hmac-" + std::to_string(++counter);
  WriteFile(base + ".msg", message);
  OpenSsl({"dgst", "-sha256", "-hmac", key, "-binary", "-out", base + ".bin", base + ".msg"});
  std::string encoded = OpenSsl({"base64", "-A", "-in", base + ".bin"});
  std::filesystem::remove(base + ".msg");
  std::filesystem::remove(base + ".bin");
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
  return encoded;
}

// ---- TestCa -------------------------------------------------------------------------------

TestCa::TestCa() : dir_(MakeTempDir()) {
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  untrusted_cert_file_ = dir_ + "/untrusted.pem";
  untrusted_key_file_ = dir_ + "/untrusted.key";
  const std::string ca_key = dir_ + "/ca.key", csr = dir_ + "/server.csr";
  const std::string ext = dir_ + "/server.ext";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-noenc"};
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  OpenSsl(with({"req", "-x509", "-days", "30", "-subj", "/CN=dravo test CA", "-keyout", ca_key,
                "-out", ca_file_, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               ec_key));
  OpenSsl(with({"req", "-subj", "/CN=127.0.0.1", "-keyout", key_file_, "-out", csr}, ec_key));
  WriteFile(ext,
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  OpenSsl({"x509", "-req", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key, "-CAcreateserial",
           "-days", "30", "-out", cert_file_, "-extfile", ext});
  // Issued by the CA: one for a name the tests never dial, and one for a client.
  other_name_cert_file_ = dir_ + "/other-name.pem";
  other_name_key_file_ = dir_ + "/other-name.key";
  client_cert_file_ = dir_ + "/client.pem";
  client_key_file_ = dir_ + "/client.key";
  struct Issued {
    std::string cn, extensions, cert, key;
  } const issued[] = {
      {"other.example",
       "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n"
       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n",
       other_name_cert_file_, other_name_key_file_},
      {"dravo test client",
       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=clientAuth\n",
       client_cert_file_, client_key_file_},
  };
  for (const Issued& one : issued) {
    OpenSsl(with({"req", "-subj", "/CN=" + one.cn, "-keyout", one.key, "-out", csr}, ec_key));
    WriteFile(ext, one.extensions);
    OpenSsl({"x509", "-req", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "30", "-out", one.cert, "-extfile", ext});
  }
  OpenSsl(
      with({"req", "-x509", "-days", "30", "-subj", "/CN=127.0.0.1", "-keyout", untrusted_key_file_,
            "-out", untrusted_cert_file_, "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
           ec_key));
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const TestCa& TestCa::Shared() {
  static const TestCa ca;
  return ca;
}

// ---- SimExchange ----------------------------------------------------------------------

SimExchange::SimExchange(SimExchangeOptions options)
    : options_(std::move(options)), dir_(MakeTempDir()), log_path_(dir_ + "/requests.jsonl") {
  std::vector<std::string> argv = {BinPath("sim-exchange"),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--control",
                                   "127.0.0.1:0",
                                   "--api-key",
                                   options_.api_key,
                                   "--secret-key",
                                   options_.secret_key,
                                   "--passphrase",
                                   options_.passphrase,
                                   "--log",
                                   log_path_};
  if (!options_.tls_cert.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  process_ = std::make_unique<ChildProcess>(argv, options_.env, out, err);
  auto ports = WaitForAnnouncements("sim-exchange", *process_, out, err, {"listening", "control"});
  port_ = ports[0];
  control_port_ = ports[1];
}

SimExchange::~SimExchange() {
  process_.reset();
  RemoveUnlessFailed(dir_);
}

std::string SimExchange::base_url() const {
  return std::string(options_.tls_cert.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

boost::json::value SimExchange::Control(const std::string& method, const std::string& target,
                                        const std::string& body) {
  HttpResponse response = HttpCall(control_port_, method, target, body);
  if (response.status != 200) {
    throw std::runtime_error("sim-exchange " + target + " answered " +
                             std::to_string(response.status) + ": " + response.body);
  }
  return ParseJson(response.body);
}

std::int64_t SimExchange::AddFault(const SimFault& fault) {
  boost::json::object body;
  body["mode"] = fault.mode;
  if (!fault.path.empty()) body["path"] = fault.path;
  if (!fault.inst_id.empty()) body["instId"] = fault.inst_id;
  if (fault.ms != 0) body["ms"] = fault.ms;
  if (fault.status != 0) body["status"] = fault.status;
  if (fault.bytes != 0) body["bytes"] = fault.bytes;
  if (!fault.body.empty()) body["body"] = fault.body;
  if (!fault.content_type.empty()) body["content_type"] = fault.content_type;
  if (fault.count != 0) body["count"] = fault.count;
  return Control("POST", "/_sim/fault", boost::json::serialize(body)).at("id").as_int64();
}

void SimExchange::Reset() { Control("POST", "/_sim/reset"); }

boost::json::array SimExchange::Requests() { return Control("GET", "/_sim/requests").as_array(); }

SimStats SimExchange::Stats() {
  auto stats = Control("GET", "/_sim/stats").as_object();
  const auto& candles = stats.at("limits").at("/api/v5/market/candles").as_object();
  return {stats.at("connections").to_number<std::int64_t>(),
          stats.at("requests").to_number<std::int64_t>(),
          stats.at("accepted").to_number<std::int64_t>(),
          {candles.at("seen").to_number<std::int64_t>(),
           candles.at("refused").to_number<std::int64_t>(),
           candles.at("busiest").to_number<std::int64_t>(),
           candles.at("most_in_flight").to_number<std::int64_t>()}};
}

// ---- LogSink ----------------------------------------------------------------------------

LogSink::LogSink(const std::string& mode, std::vector<std::string> extra_args)
    : dir_(MakeTempDir()), out_path_(dir_ + "/sink.jsonl") {
  std::vector<std::string> argv = {BinPath("log-sink"), "--listen", "127.0.0.1:0", "--out",
                                   out_path_,           "--mode",   mode};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, out, err);
  port_ = WaitForAnnouncements("log-sink", *process_, out, err, {"listening"})[0];
}

LogSink::~LogSink() {
  process_.reset();
  RemoveUnlessFailed(dir_);
}

std::string LogSink::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<boost::json::object> LogSink::Records() const {
  std::vector<boost::json::object> records;
  std::string text = ReadFile(out_path_);
  std::size_t start = 0;
  // Only whole lines: the sink may be writing the next one.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(ParseJson(text.substr(start, end - start)).as_object());
  }
  return records;
}

bool LogSink::WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Records().size() >= count; }, timeout);
}

void LogSink::SetMode(const std::string& mode) {
  HttpResponse response = HttpCall(port_, "GET", "/_sink/mode?set=" + mode);
  if (response.status != 200) {
    throw std::runtime_error("log-sink refused mode " + mode + ": " + response.body);
  }
}

}  // namespace dravo::testing
