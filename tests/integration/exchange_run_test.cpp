// Run against sim-exchange over HTTPS with a CA made by the test: the
// successful call and what the exchange received, every failure with the lines
// it prints, the failures that happen before anything is sent, and reuse of
// connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exchange/rest.h"
#include "runtime/runtime.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/scripted_http_server.h"
#include "support/servers.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;
using testing::SimExchange;
using testing::SimExchangeOptions;
using testing::SimFault;
using testing::TestCa;

// Faults are bound to this path as well, so a call to another path would not meet them.
constexpr char kTimePath[] = "/api/v5/public/time";

// With trusted false the server presents a certificate that the CA in SSL_CERT_FILE does not vouch
// for, which makes the client refuse the connection.
SimExchangeOptions Tls(bool trusted = true) {
  SimExchangeOptions options;
  const TestCa& ca = TestCa::Shared();
  options.tls_cert = trusted ? ca.cert_file() : ca.untrusted_cert_file();
  options.tls_key = trusted ? ca.key_file() : ca.untrusted_key_file();
  return options;
}

// One call's result together with the text it printed, so that a test can compare the two.
struct Outcome {
  RunResult result;
  std::string out;  // everything Run printed
};

// One HTTPS exchange is shared by the whole suite and reset before each test. Api builds a request
// with the exchange's own credentials, Call runs it and captures the output, and AfterDump checks
// the printed request and leaves the rest for the test to judge.
class RunAgainstSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test CA is put in place before the suite makes its first call, so the certificate from
    // Tls() can be verified.
    setenv("SSL_CERT_FILE", TestCa::Shared().ca_file().c_str(), 1);
    sim_ = new SimExchange(Tls());
  }
  static void TearDownTestSuite() {
    delete sim_;
    unsetenv("SSL_CERT_FILE");
  }
  // Recorded requests, faults and counters from the previous test would otherwise spoil the exact
  // counts.
  void SetUp() override { sim_->Reset(); }

  // Tests that need other credentials call SetAPIKey again on the returned object, and the later
  // values replace these.
  static RESTAPI Api(std::string endpoint, std::string path, std::string method = "GET") {
    RESTAPI api = NewRESTAPI(std::move(endpoint), std::move(method), std::move(path));
    const SimExchangeOptions& o = sim_->options();
    api.SetAPIKey(o.api_key, o.secret_key, o.passphrase);
    return api;
  }

  // The coroutine takes its own copy of the request and writes the result through a pointer into
  // `outcome`. Tests that go through here also get the check for leaked secrets, in the printed
  // text and in the record.
  static Outcome Call(const RESTAPI& api) {
    Outcome outcome;
    testing::CapturedOutput captured;
    runtime::RunUntilDone(
        [](RESTAPI a, RunResult* r) -> Task<void> { *r = co_await a.Run(); }(api, &outcome.result));
    outcome.out = captured.Text();
    // Neither the secret key nor the passphrase ever shows.
    for (const std::string& secret : {sim_->options().secret_key, sim_->options().passphrase}) {
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << outcome.out;
      // A request refused before sending has no record, so there is nothing to format in that
      // case.
      if (outcome.result.first) {
        EXPECT_EQ(Operand(outcome.result.first).find(secret), std::string::npos);
      }
    }
    return outcome;
  }

  // Checks that `out` starts with the exact dump of a signed GET of `url`
  // (path and query `path`), the signature recomputed by the openssl CLI, and
  // returns what follows the dump.
  static std::string AfterDump(const std::string& out, const std::string& url,
                               const std::string& path, bool simulated = false) {
    std::smatch first, stamp;
    // The time in the first line cannot be known beforehand, so only its form is checked. The
    // length of this match is then the offset at which the fixed part of the dump begins.
    const std::regex first_line(R"(^  Request\(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\):\n)");
    if (!std::regex_search(out, first, first_line) ||
        !std::regex_search(out, stamp, std::regex("\t\tOK-ACCESS-TIMESTAMP: (\\S{24})\n"))) {
      // ASSERT cannot be used in a function that returns a string. Returning the whole output
      // makes the caller's comparison fail too.
      ADD_FAILURE() << "no request dump in:\n" << out;
      return out;
    }
    // The form 2024-01-31T12:00:00.000Z has 24 characters: ten for the date, the T, twelve for the
    // time and the Z.
    const std::string ts = stamp[1];
    // The signed text is timestamp, method and path with query, for example
    // "2024-01-31T12:00:00.000ZGET/api/v5/public/time". A GET adds no body. Computing it with a
    // separate tool keeps a mistake in the client's signing from confirming itself.
    const std::string sign =
        testing::OpenSslHmacSha256Base64(sim_->options().secret_key, ts + "GET" + path);
    // The signature and key appear in full, while the passphrase must be shown as eight asterisks.
    // The simulated-trading line is expected just before the body, and only when asked for.
    std::string dump =
        "\tUrl: " + url + "\n\tMethod: GET\n\tHeaders: \n" + "\t\tAccept: application/json\n" +
        "\t\tContent-Type: application/json; charset=UTF-8\n" + "\t\tCookie: locale=en_US\n" +
        "\t\tOK-ACCESS-KEY: " + sim_->options().api_key + "\n" + "\t\tOK-ACCESS-SIGN: " + sign +
        "\n" + "\t\tOK-ACCESS-TIMESTAMP: " + ts + "\n" + "\t\tOK-ACCESS-PASSPHRASE: ********\n" +
        (simulated ? "\t\tX-Simulated-Trading: 1\n" : "") + "\tBody: \n" + "  PreHash: " + ts +
        "GET" + path + "\n";
    EXPECT_EQ(out.substr(first.length(), dump.size()), dump);
    // substr throws when the start lies past the end. If the output is shorter than the expected
    // dump, the minimum turns that into an empty rest, and the comparison above has already
    // reported the difference.
    return out.substr(std::min(out.size(), first.length() + dump.size()));
  }

  // Null until SetUpTestSuite has run, so the static helpers above can be used only from tests of
  // this fixture.
  static inline SimExchange* sim_ = nullptr;
};

// A missing key and a value that is not a string both give "", so a test fails on its comparison
// instead of on an exception.
std::string Recorded(const boost::json::object& record, const char* key) {
  const auto* v = record.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// Names are matched without regard to case. The marker for a missing header keeps it apart from a
// header that was sent empty.
std::string RecordedHeader(const boost::json::object& record, const std::string& name) {
  for (const auto& h : record.at("headers").as_object()) {
    if (strcasecmp(std::string(h.key()).c_str(), name.c_str()) == 0) {
      return std::string(h.value().as_string());
    }
  }
  return "<absent>";
}

// A signature has 44 characters because the 32 bytes of HMAC-SHA256 become eleven groups of four
// in base64. The API key is spelled out, so this pattern holds only for an exchange with its
// default key. The end is left open for the caller to close with "$".
const std::string kSevenHeaderLines =
    "^Accept:application/json\n"
    "Content-Type:application/json; charset=UTF-8\n"
    "Cookie:locale=en_US\n"
    "OK-ACCESS-KEY:sim-api-key\n"
    "OK-ACCESS-SIGN:\\S{44}\n"
    "OK-ACCESS-TIMESTAMP:\\S{24}\n"
    "OK-ACCESS-PASSPHRASE:\\*{8}\n";

TEST_F(RunAgainstSim, ServerTimeSucceedsAndIsSignedAsTheExchangeChecksIt) {
  Outcome o = Call(Api(sim_->base_url(), kTimePath));
  auto& [res, err] = o.result;
  ASSERT_FALSE(err) << err->message;
  ASSERT_TRUE(res);
  // Nothing may follow the dump: a successful call prints no further line.
  EXPECT_EQ(AfterDump(o.out, sim_->base_url() + kTimePath, kTimePath), "");
  EXPECT_EQ(res->Url, sim_->base_url() + kTimePath);
  EXPECT_EQ(res->Param, "");
  EXPECT_TRUE(std::regex_match(res->Header, std::regex(kSevenHeaderLines + "$"))) << res->Header;
  EXPECT_EQ(res->Code, 200);
  EXPECT_EQ(res->V5Response.Code, "0");
  ASSERT_EQ(res->V5Response.Data.size(), 1u);
  EXPECT_EQ(res->V5Response.Data[0].count("ts"), 1u);
  EXPECT_NE(res->Body.find("\"ts\""), std::string::npos);
  EXPECT_GT(res->ReqUsedTime, 0ns);
  // The total covers the request time, so it can equal it but not be smaller.
  EXPECT_GE(res->TotalUsedTime, res->ReqUsedTime);

  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0].as_object();
  EXPECT_EQ(Recorded(r, "auth"),
            "ok");  // the exchange accepted key, passphrase, time and signature
  EXPECT_EQ(Recorded(r, "method"), "GET");
  EXPECT_EQ(Recorded(r, "target"), kTimePath);
  EXPECT_EQ(RecordedHeader(r, "Ok-Access-Passphrase"), sim_->options().passphrase);
  // The header map's canonical names are the names on the wire.
  std::vector<std::string> names;
  // The recorded names are compared exactly here, unlike in RecordedHeader. The wire spelling
  // "Ok-Access-Key" differs from the "OK-ACCESS-KEY" that the dump and the record show.
  for (const auto& h : r.at("headers").as_object()) names.emplace_back(h.key());
  for (const char* name : {"Accept", "Content-Type", "Cookie", "Ok-Access-Key", "Ok-Access-Sign",
                           "Ok-Access-Timestamp", "Ok-Access-Passphrase"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(RecordedHeader(r, "Cookie"), "locale=en_US");
  EXPECT_EQ(RecordedHeader(r, "X-Simulated-Trading"), "<absent>");
  EXPECT_EQ(RecordedHeader(r, "Expect"), "<absent>");
}

TEST_F(RunAgainstSim, QueryInThePathIsSentAndSignedAsGiven) {
  const std::string path = "/api/v5/market/tickers?instType=SPOT";
  Outcome o = Call(Api(sim_->base_url(), path).SetSimulate(true));
  ASSERT_FALSE(o.result.second) << o.result.second->message;
  EXPECT_EQ(AfterDump(o.out, sim_->base_url() + path, path, true), "");
  // In the record the simulated-trading header comes last and in lower case, whereas the dump
  // prints it as X-Simulated-Trading.
  EXPECT_TRUE(
      o.result.first->Header.ends_with("OK-ACCESS-PASSPHRASE:********\nx-simulated-trading:1\n"));
  EXPECT_FALSE(o.result.first->V5Response.Data.empty());
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0].as_object();
  EXPECT_EQ(Recorded(r, "target"), path);
  EXPECT_EQ(Recorded(r, "auth"), "ok");
  EXPECT_EQ(RecordedHeader(r, "X-Simulated-Trading"), "1");
}

TEST_F(RunAgainstSim, PostBodyIsSortedJsonAndSigned) {
  ParamMap params;
  // The members are given with sz first, so the sorted result below cannot come from keeping the
  // input order. The document has a name so that it outlives the loop over its members.
  const json::Document doc = json::Parse(R"({"sz":"1","instId":"BTC-USDT"})").doc;
  for (const auto& m : doc.Members()) params[m.key] = m.value;
  RESTAPI api = NewRESTAPI(sim_->base_url(), "POST", kTimePath, &params);
  const SimExchangeOptions& so = sim_->options();
  api.SetAPIKey(so.api_key, so.secret_key, so.passphrase);
  Outcome o = Call(api);
  // The exchange refuses the method with an envelope: an answer like any other.
  ASSERT_FALSE(o.result.second) << o.result.second->message;
  EXPECT_EQ(o.result.first->Code, 405);
  EXPECT_EQ(o.result.first->Param, R"({"instId":"BTC-USDT","sz":"1"})");
  EXPECT_NE(o.out.find("\tBody: {\"instId\":\"BTC-USDT\",\"sz\":\"1\"}\n"), std::string::npos);
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0].as_object();
  // The signature covers the body, so this "ok" shows that the sorted text that was signed is also
  // the text that was sent.
  EXPECT_EQ(Recorded(r, "auth"), "ok");
  EXPECT_EQ(Recorded(r, "body"), R"({"instId":"BTC-USDT","sz":"1"})");
}

TEST_F(RunAgainstSim, ErrorStatusWithAnEnvelopeIsNoError) {
  struct Case {
    std::string name;
    std::string secret;  // signing key used
    std::string fault;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong signature", "not-the-secret", "", 401},
      {"rate limited", sim_->options().secret_key, "status", 429},
      {"server error", sim_->options().secret_key, "status", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    // The first case adds no fault: its 401 comes from the exchange's own check of a signature
    // made with the wrong key.
    if (!c.fault.empty()) sim_->AddFault({.mode = c.fault, .path = kTimePath, .status = c.status});
    RESTAPI api = Api(sim_->base_url(), kTimePath);
    api.SetAPIKey(sim_->options().api_key, c.secret, sim_->options().passphrase);
    Outcome o = Call(api);
    ASSERT_FALSE(o.result.second) << o.result.second->message;
    ASSERT_TRUE(o.result.first);
    EXPECT_EQ(o.result.first->Code, c.status);
    // The envelope's code has to be present and different from "0", so the caller can still tell
    // this answer from a success.
    EXPECT_NE(o.result.first->V5Response.Code, "");
    EXPECT_NE(o.result.first->V5Response.Code, "0");
    // Only the dump: no failure line.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 13) << o.out;
  }
}

TEST_F(RunAgainstSim, EveryFailureRowPrintsItsLineAndKeepsItsFields) {
  SimExchange untrusted(Tls(false));
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  // The step that failed decides which line is printed and which fields are filled: kSend means no
  // usable answer began, kRead that the body broke off, and kDecode that the whole body arrived
  // but did not fit the envelope.
  enum Stage { kSend, kRead, kDecode };
  struct Case {
    std::string name;
    std::string endpoint;
    std::string fault;
    Stage stage;
    std::string message;  // the start of the error's message, or all of it for decoding
    int64_t code;         // 0 where no answer was read
  };
  const std::vector<Case> cases = {
      {"unreachable port", refused, "", kSend, "Couldn't connect to server: ", 0},
      {"unknown host", "https://nonexistent.invalid", "", kSend, "Couldn't resolve host name: ", 0},
      {"untrusted certificate", untrusted.base_url(), "", kSend,
       "SSL peer certificate or SSH remote key was not OK: ", 0},
      {"empty EndPoint", "", "", kSend, "Unsupported protocol: ", 0},
      {"time-out before the head", sim_->base_url(), "hang", kSend, "Timeout was reached: ", 0},
      {"time-out while reading the body", sim_->base_url(), "hang_body", kRead,
       "Timeout was reached: ", 0},
      {"connection lost in the body", sim_->base_url(), "truncate", kRead,
       "Transferred a partial file: ", 0},
      {"empty body", sim_->base_url(), "empty", kDecode, "unexpected end of JSON input", 200},
      {"HTML page", sim_->base_url(), "html", kDecode,
       "invalid character '<' looking for beginning of value", 502},
      {"data a list of lists", sim_->base_url(), "wrong_shape", kDecode,
       "json: cannot unmarshal array into Go struct field Okexv5APIResponse.data of type "
       "map[string]interface {}",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    if (!c.fault.empty()) sim_->AddFault({.mode = c.fault, .path = kTimePath});
    RESTAPI api = Api(c.endpoint, kTimePath);
    // The two hanging faults end only by this time-out, so it is kept short.
    api.Timeout = 500ms;
    Outcome o = Call(api);
    auto& [res, err] = o.result;
    ASSERT_TRUE(err);
    ASSERT_TRUE(res);
    const char* line = c.stage == kSend   ? "请求失败！"
                       : c.stage == kRead ? "获取请求结果失败！"
                                          : "解析v5返回失败！";
    // Exactly one line follows the dump, and it carries the same message as the returned error.
    EXPECT_EQ(AfterDump(o.out, c.endpoint + kTimePath, kTimePath),
              std::string(line) + " " + err->message + "\n");
    // Decoding messages are fixed texts and are compared whole. The others go on with details that
    // vary, such as a port or a duration, so only their start is checked.
    if (c.stage == kDecode) {
      EXPECT_EQ(err->message, c.message);
    } else {
      EXPECT_TRUE(err->message.starts_with(c.message)) << err->message;
    }
    EXPECT_EQ(res->Url, c.endpoint + kTimePath);
    EXPECT_TRUE(std::regex_match(res->Header, std::regex(kSevenHeaderLines + "$")));
    // In the kRead rows this is 0 although an answer had begun: the status is recorded only once
    // the body has been read completely.
    EXPECT_EQ(res->Code, c.code);
    // The request time is set as soon as an answer has begun, so it is above zero for kRead and
    // kDecode and stays zero for kSend.
    EXPECT_EQ(res->ReqUsedTime > 0ns, c.stage != kSend);
    EXPECT_GE(res->TotalUsedTime, res->ReqUsedTime);
    // The time-out of 500 ms also bounds the call from above.
    EXPECT_LT(res->TotalUsedTime, 3s);
    EXPECT_GT(res->TotalUsedTime, 0ns);
    EXPECT_EQ(res->V5Response.Code, "");
    EXPECT_TRUE(res->V5Response.Data.empty());
    // Body holds the whole answer once it was read, and nothing otherwise.
    if (c.stage != kDecode) {
      EXPECT_EQ(res->Body, "");
    } else if (c.fault == "html") {
      EXPECT_TRUE(res->Body.starts_with("<")) << res->Body;
    } else if (c.fault == "wrong_shape") {
      EXPECT_NE(res->Body.find("\"data\":[["), std::string::npos) << res->Body;
    }
  }
}

TEST_F(RunAgainstSim, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    RESTAPI api;
    std::string err;  // the start of the message
  };
  // SetAPIKey is not called on this one, which leaves its credentials empty.
  RESTAPI no_key = NewRESTAPI(sim_->base_url(), "GET", kTimePath);
  std::vector<Case> cases = {
      {"no credentials", no_key, "APIKey不可为空"},
      {"lower-case get", Api(sim_->base_url(), kTimePath, "get"), "request type unknown!"},
      {"PUT", Api(sim_->base_url(), kTimePath, "PUT"), "request type unknown!"},
      {"URL that does not parse", Api("https://[::1", kTimePath),
       "parse \"https://[::1/api/v5/public/time\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Call(c.api);
    // These refusals give an error without a record and print nothing, not even the dump. Send
    // failures differ in both points.
    EXPECT_FALSE(o.result.first);
    ASSERT_TRUE(o.result.second);
    EXPECT_TRUE(o.result.second->message.starts_with(c.err)) << o.result.second->message;
    EXPECT_EQ(o.out, "");
  }
  // There is no reset inside the loop, so this covers all four cases together.
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(RunAgainstSim, ControlCharactersInCredentialsFailTheSendBeforeAnyConnection) {
  struct Case {
    std::string name;
    std::string api_key;
    std::string passphrase;
    std::string header;  // the header the error names
  };
  const SimExchangeOptions& o = sim_->options();
  // The key with a NUL is built with an explicit length of 7, three characters, the NUL and three
  // more, because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"passphrase with a header line", o.api_key, "P\r\nX-Pass: 2", "Ok-Access-Passphrase"},
      {"passphrase pasted with its newline", o.api_key, o.passphrase + "\n",
       "Ok-Access-Passphrase"},
      {"key pasted with its newline", o.api_key + "\r\n", o.passphrase, "Ok-Access-Key"},
      {"key with a NUL", std::string("sim\0key", 7), o.passphrase, "Ok-Access-Key"},
  };
  // Taken before the loop and compared after it, this shows that no connection was even opened;
  // counting requests alone would not reveal an idle one.
  const std::int64_t accepted = sim_->Stats().accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RESTAPI api = Api(sim_->base_url(), kTimePath);
    api.SetAPIKey(c.api_key, o.secret_key, c.passphrase);
    Outcome o2 = Call(api);
    auto& [res, err] = o2.result;
    ASSERT_TRUE(err);
    ASSERT_TRUE(res);
    EXPECT_EQ(err->message, "invalid header field value for \"" + c.header +
                                "\": it holds a control character (such as a line break), so "
                                "the request was not sent");
    EXPECT_TRUE(o2.out.ends_with("\n请求失败！ " + err->message + "\n")) << o2.out;
    // The text after the line break in the first passphrase must not surface as a header line of
    // its own, neither in the output nor in the record.
    EXPECT_EQ(o2.out.find("X-Pass"), std::string::npos) << o2.out;
    EXPECT_EQ(Operand(res).find("X-Pass"), std::string::npos);
    EXPECT_EQ(res->Code, 0);
    EXPECT_EQ(res->ReqUsedTime, 0ns);
    // The record is already filled in at this point, unlike in the cases that are refused before a
    // record exists.
    EXPECT_FALSE(res->Header.empty());
  }
  EXPECT_EQ(sim_->Stats().accepted, accepted);
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST(RunAgainstScriptedServer, AnInterimHeadAsTheLastAnswerIsASendFailure) {
  // The body is a valid envelope that reports success, so the call can fail only because of the
  // status. A status below 200 announces a later answer, and closing the connection means that
  // none follows.
  testing::ScriptedHttpServer server([](const testing::RecordedRequest&) {
    testing::ScriptedReply reply;
    reply.status = 101;
    reply.reason = "Switching Protocols";
    reply.body = R"({"code":"0","msg":"","data":[]})";
    reply.close = true;
    return reply;
  });
  RESTAPI api = NewRESTAPI(server.Url(), "GET", kTimePath);
  // The scripted server does not look at the request, so these values need only be non-empty.
  api.SetAPIKey("key", "secret", "pass");
  RunResult result;
  testing::CapturedOutput captured;
  // The call is run by hand because Call reads the secrets from sim_, which exists only within the
  // RunAgainstSim suite.
  runtime::RunUntilDone(
      [](RESTAPI a, RunResult* r) -> Task<void> { *r = co_await a.Run(); }(api, &result));
  auto& [res, err] = result;
  ASSERT_TRUE(err);
  ASSERT_TRUE(res);
  EXPECT_EQ(err->message, "no final answer: the server's last head has status 101, below 200");
  EXPECT_TRUE(captured.Text().ends_with("\n请求失败！ " + err->message + "\n")) << captured.Text();
  EXPECT_EQ(res->Code, 0);
  EXPECT_EQ(res->Body, "");
  EXPECT_EQ(res->ReqUsedTime, 0ns);
  // The failed call is not sent a second time.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(RunAgainstSim, CallsReuseOneConnection) {
  // Each round builds a new request object and runs it to its end separately, so the connection
  // has to be kept somewhere that outlives a single call.
  for (int i = 0; i < 15; i++) ASSERT_FALSE(Call(Api(sim_->base_url(), kTimePath)).result.second);
  EXPECT_EQ(sim_->Stats().requests, 15);
  EXPECT_EQ(sim_->Stats().connections, 1);
}

}  // namespace
}  // namespace dravo::exchange
