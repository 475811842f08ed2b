// Building a signed request: parameters, headers, header names and the dump.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "exchange/rest.h"
#include "json/document.h"
#include "support/capture.h"

namespace dravo::exchange {
namespace {

// Builds requests without sending them and compares the texts they yield: URI, body, headers and
// the printed dump. Params turns a JSON object literal into a parameter map whose values stay JSON
// documents, which is how 1.50 can reach a POST body with its digits unchanged. NewRESTAPI takes
// that map by pointer, the setters chain on the result, and SetHeaders fills an HttpRequest that
// ToHttp and PrintRequest then read. The passphrase is expected in clear in the headers to send
// and masked in the texts meant for reading.
ParamMap Params(const std::string& json_object) {
  ParamMap params;
  const json::Document doc = json::Parse(json_object).doc;
  for (const auto& m : doc.Members()) params[m.key] = m.value;
  return params;
}

TEST(RestApi, NewRestApiDefaultsAndChaining) {
  RESTAPI api = NewRESTAPI("https://ex", "GET", "/api/v5/public/time");
  EXPECT_EQ(api.EndPoint, "https://ex");
  EXPECT_EQ(api.Method, "GET");
  EXPECT_EQ(api.Uri, "/api/v5/public/time");
  // 150,000,000,000 ns is 150 seconds.
  EXPECT_EQ(api.Timeout, std::chrono::nanoseconds(150'000'000'000));
  EXPECT_TRUE(api.Param.empty());
  EXPECT_FALSE(api.ApiKeyInfo);
  EXPECT_FALSE(api.isSimulate);

  // The setters act on api itself and not on a copy, as the checks below read api after the chain.
  // A second SetAPIKey replaces all three credentials of the first.
  api.SetSimulate(true).SetAPIKey("k1", "s1", "p1").SetAPIKey("k2", "s2", "p2");
  EXPECT_TRUE(api.isSimulate);
  // The key record is absent until SetAPIKey runs, so it must be confirmed before the lines below
  // dereference it.
  ASSERT_TRUE(api.ApiKeyInfo);
  EXPECT_EQ(api.ApiKeyInfo->ApiKey, "k2");
  EXPECT_EQ(api.ApiKeyInfo->SecKey, "s2");
  EXPECT_EQ(api.ApiKeyInfo->PassPhrase, "p2");

  const ParamMap given = Params(R"({"limit":5})");
  RESTAPI with = NewRESTAPI("https://ex", "GET", "/u", &given);
  EXPECT_EQ(with.Param.size(), 1u);
}

TEST(RestApi, GenReqInfo) {
  struct Case {
    std::string method;
    std::string params;
    std::string uri;
    std::string body;
    std::string err;
  };
  // GET joins the parameters to the URI in key order, with numbers in their general form (1000000
  // becomes 1e+06) and null as <nil>. POST leaves the URI alone and puts the parameters in the
  // body as sorted JSON, with <, & and > escaped; without parameters the body is still {}. Methods
  // match in exact letter case, so get and post fail, and a failure leaves the bare URI and an
  // empty body.
  const std::vector<Case> cases = {
      {"GET", "{}", "/u", "", ""},
      {"GET", R"({"limit":5})", "/u?limit=5", "", ""},
      {"GET", R"({"q":"a b&c=d"})", "/u?q=a b&c=d", "", ""},  // unchanged, not encoded
      {"GET", R"({"b":true,"a":1.5,"c":1000000,"d":null})", "/u?a=1.5&b=true&c=1e+06&d=<nil>", "",
       ""},
      {"POST", "{}", "/u", "{}", ""},
      {"POST", R"({"sz":"2","instId":"BTC-USDT","px":1.50,"tag":"<&>"})", "/u",
       R"({"instId":"BTC-USDT","px":1.50,"sz":"2","tag":"\u003c\u0026\u003e"})", ""},
      {"get", "{}", "/u", "", "request type unknown!"},
      {"post", "{}", "/u", "", "request type unknown!"},
      {"PUT", R"({"a":1})", "/u", "", "request type unknown!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const ParamMap params = Params(c.params);
    ReqInfo info = NewRESTAPI("https://ex", c.method, "/u", &params).GenReqInfo();
    EXPECT_EQ(info.uri, c.uri);
    EXPECT_EQ(info.body, c.body);
    EXPECT_EQ(info.err ? info.err->message : "", c.err);
  }
}

// The first letter and each letter after a hyphen become upper case and the others lower case, so
// OK-ACCESS-KEY turns into Ok-Access-Key.
TEST(RestApi, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("OK-ACCESS-KEY"), "Ok-Access-Key");
  EXPECT_EQ(CanonicalHeaderKey("x-simulated-trading"), "X-Simulated-Trading");
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("Cookie"), "Cookie");
}

TEST(RestApi, SetHeadersWithAndWithoutTheSimulatedFlag) {
  for (bool simulate : {false, true}) {
    SCOPED_TRACE(simulate);
    RESTAPI api = NewRESTAPI("https://ex", "GET", "/u");
    api.SetSimulate(simulate).SetAPIKey("the-key", "the-secret", "the-passphrase");
    HttpRequest request;
    // One call has two results: the returned text, with the passphrase masked, and the headers
    // stored in request, which carry the real one.
    std::string text = api.SetHeaders(request, "2020-12-08T09:08:57.715Z", "SIGN=");
    std::string want =
        "Accept:application/json\n"
        "Content-Type:application/json; charset=UTF-8\n"
        "Cookie:locale=en_US\n"
        "OK-ACCESS-KEY:the-key\n"
        "OK-ACCESS-SIGN:SIGN=\n"
        "OK-ACCESS-TIMESTAMP:2020-12-08T09:08:57.715Z\n"
        "OK-ACCESS-PASSPHRASE:********\n";
    // The returned text keeps this name in lower case, while the list of sent headers below has it
    // as X-Simulated-Trading.
    if (simulate) want += "x-simulated-trading:1\n";
    EXPECT_EQ(text, want);

    // A vector of pairs makes the comparison cover the order of the headers too, not just their
    // names and values.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& h : ToHttp(request, {}).headers) sent.emplace_back(h.name, h.value);
    std::vector<std::pair<std::string, std::string>> want_sent = {
        {"Accept", "application/json"},
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Cookie", "locale=en_US"},
        {"Ok-Access-Key", "the-key"},
        {"Ok-Access-Sign", "SIGN="},
        {"Ok-Access-Timestamp", "2020-12-08T09:08:57.715Z"},
        {"Ok-Access-Passphrase", "the-passphrase"},
    };
    if (simulate) want_sent.emplace_back("X-Simulated-Trading", "1");
    EXPECT_EQ(sent, want_sent);
  }
}

TEST(RestApi, PrintRequestDump) {
  RESTAPI api = NewRESTAPI("https://ex", "POST", "/api/v5/x");
  api.SetSimulate(true).SetAPIKey("the-key", "the-secret", "the-passphrase");
  HttpRequest request;
  request.Method = "POST";
  request.Url = "https://ex/api/v5/x";
  api.SetHeaders(request, "2020-12-08T09:08:57.715Z", "SIGN=");
  // Declared outside the block so that the text outlives the capture object, which is gone before
  // the assertions run.
  std::string out;
  {
    testing::CapturedOutput captured;
    api.PrintRequest(request, "{}", "2020-12-08T09:08:57.715ZPOST/api/v5/x{}");
    out = captured.Text();
  }
  std::smatch m;
  // The first line holds the current time, so it is matched by pattern. The pattern starts at the
  // beginning of the output, which makes the match length the offset where the fixed text starts.
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"(^  Request\((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\):\n)")))
      << out;
  EXPECT_EQ(out.substr(m.length()),
            "\tUrl: https://ex/api/v5/x\n"
            "\tMethod: POST\n"
            "\tHeaders: \n"
            "\t\tAccept: application/json\n"
            "\t\tContent-Type: application/json; charset=UTF-8\n"
            "\t\tCookie: locale=en_US\n"
            "\t\tOK-ACCESS-KEY: the-key\n"
            "\t\tOK-ACCESS-SIGN: SIGN=\n"
            "\t\tOK-ACCESS-TIMESTAMP: 2020-12-08T09:08:57.715Z\n"
            "\t\tOK-ACCESS-PASSPHRASE: ********\n"
            "\t\tX-Simulated-Trading: 1\n"
            "\tBody: {}\n"
            "  PreHash: 2020-12-08T09:08:57.715ZPOST/api/v5/x{}\n");
  // The api object holds both secrets when it prints, so their absence is checked on the whole
  // output, first line included.
  EXPECT_EQ(out.find("the-secret"), std::string::npos);
  EXPECT_EQ(out.find("the-passphrase"), std::string::npos);
}

TEST(RestApi, PrintRequestWithoutHeadersOrPreHash) {
  RESTAPI api = NewRESTAPI("https://ex", "GET", "/u");
  HttpRequest request;
  // The method is given in lower case to show that the dump prints it in upper case.
  request.Method = "get";
  request.Url = "https://ex/u";
  std::string out;
  {
    testing::CapturedOutput captured;
    api.PrintRequest(request, "", "");
    out = captured.Text();
  }
  // Body is printed even when empty, whereas the Headers and PreHash lines disappear when there is
  // nothing to show.
  EXPECT_NE(out.find("\n\tUrl: https://ex/u\n\tMethod: GET\n\tBody: \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Headers"), std::string::npos);
  EXPECT_EQ(out.find("PreHash"), std::string::npos);
}

}  // namespace
}  // namespace dravo::exchange
