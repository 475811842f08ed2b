// The descriptor's operations before the send: parameters, headers, the
// dump, and the record form of the result.
#include "exchange/rest.h"

#include <cctype>

#include "diag/line.h"
#include "exchange/signing.h"
#include "json/writer.h"

namespace dravo::exchange {

namespace {

// Stands in for the passphrase in both the text SetHeaders returns and the dump; its fixed length
// gives away nothing about the real one.
constexpr std::string_view kPassphraseMask = "********";
// Must match the canonical form HeaderMap stores for OK-ACCESS-PASSPHRASE, since PrintRequest
// compares names exactly; with another spelling the passphrase would be printed.
constexpr std::string_view kPassphraseHeader = "Ok-Access-Passphrase";

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RESTAPI NewRESTAPI(std::string ep, std::string method, std::string uri, const ParamMap* param) {
  RESTAPI api;
  api.EndPoint = std::move(ep);
  api.Method = std::move(method);
  api.Uri = std::move(uri);
  if (param != nullptr) api.Param = *param;
  api.Timeout = std::chrono::seconds(150);
  return api;
}

RESTAPI& RESTAPI::SetSimulate(bool b) {
  isSimulate = b;
  return *this;
}

RESTAPI& RESTAPI::SetAPIKey(std::string api_key, std::string sec_key, std::string pass_phrase) {
  // Credentials already attached are updated in place, so a UserId set earlier survives.
  if (!ApiKeyInfo) ApiKeyInfo.emplace();
  ApiKeyInfo->ApiKey = std::move(api_key);
  ApiKeyInfo->SecKey = std::move(sec_key);
  ApiKeyInfo->PassPhrase = std::move(pass_phrase);
  return *this;
}

// RunCopy puts the returned uri and body into both the pre-hash text and the request, so the
// signature covers exactly what is sent. The map's order fixes the query: bar=1m and instId=X on
// /candles give /candles?bar=1m&instId=X.
ReqInfo RESTAPI::GenReqInfo() const {
  if (Method == "GET") {
    if (Param.empty()) return {Uri, "", std::nullopt};
    // Keys and values go in unchanged, not percent-encoded: the same text is
    // signed and sent.
    std::string query;
    for (const auto& [key, value] : Param) {
      if (!query.empty()) query += '&';
      query += key + "=" + ValueText(value);
    }
    return {Uri + "?" + query, "", std::nullopt};
  }
  // The comparison is case-sensitive: "post" ends in the error below.
  if (Method == "POST") {
    json::Writer w;
    // Written even without parameters, so an empty POST carries {} as its body.
    w.BeginObject();
    for (const auto& [key, value] : Param) {
      w.Key(key);
      value.WriteTo(w);
    }
    w.EndObject();
    if (!w.ok()) return {Uri, "", w.err()};
    return {Uri, w.Take(), std::nullopt};
  }
  return {Uri, "", MakeErr("request type unknown!")};
}

// ApiKeyInfo must be set, which RunCopy checks first. The returned text keeps the names as spelled
// here, while the map holds them in canonical form.
std::string RESTAPI::SetHeaders(HttpRequest& request, const std::string& timestamp,
                                const std::string& sign) const {
  const APIKeyInfo& key = *ApiKeyInfo;
  std::string text;
  auto add = [&](std::string_view name, const std::string& value, std::string_view shown) {
    request.Header.Add(name, value);
    text += std::string(name) + ":" + std::string(shown) + "\n";
  };
  add("Accept", "application/json", "application/json");
  add("Content-Type", "application/json; charset=UTF-8", "application/json; charset=UTF-8");
  add("Cookie", "locale=en_US", "locale=en_US");
  add("OK-ACCESS-KEY", key.ApiKey, key.ApiKey);
  add("OK-ACCESS-SIGN", sign, sign);
  add("OK-ACCESS-TIMESTAMP", timestamp, timestamp);
  add("OK-ACCESS-PASSPHRASE", key.PassPhrase, kPassphraseMask);
  if (isSimulate) add("x-simulated-trading", "1", "1");
  return text;
}

void RESTAPI::PrintRequest(const HttpRequest& request, const std::string& body,
                           const std::string& pre_hash) const {
  diag::Println("  Request(" + IsoTime() + "):");
  diag::Println("\tUrl: " + request.Url);
  diag::Println("\tMethod: " + Upper(request.Method));
  if (!request.Header.Entries().empty()) {
    diag::Println("\tHeaders: ");
    for (const HeaderMap::Entry& e : request.Header.Entries()) {
      // Undoes the canonical form for the exchange's own names: Ok-Access-Key prints as
      // OK-ACCESS-KEY, Content-Type stays as it is.
      std::string name = e.name.find("Ok-") != std::string::npos ? Upper(e.name) : e.name;
      // Add stores a value with each name, so front() has one to return.
      std::string value =
          e.name == kPassphraseHeader ? std::string(kPassphraseMask) : e.values.front();
      diag::Println("\t\t" + name + ": " + value);
    }
  }
  diag::Println("\tBody: " + body);
  if (!pre_hash.empty()) diag::Println("  PreHash: " + pre_hash);
}

// Not a coroutine itself, so the copy is made during this call and then lives in RunCopy's frame;
// the caller may change or destroy the descriptor while the task waits.
Task<RunResult> RESTAPI::Run() const { return RunCopy(*this); }

// The header text keeps its line breaks (it is printed Verbatim); what the
// exchange wrote is escaped here.
std::string RecordForm(const RESTAPIResult& r) {
  return diag::FormatRecord({r.Url, r.Param, r.Header, std::to_string(r.Code),
                             diag::Escaped(r.Body), diag::Escaped(RecordForm(r.V5Response)),
                             diag::FormatDuration(r.ReqUsedTime),
                             diag::FormatDuration(r.TotalUsedTime)});
}

// The pointer is null when RunCopy fails before creating the record, as with missing credentials
// or an unknown method.
std::string Operand(const std::shared_ptr<RESTAPIResult>& result) {
  return result ? "&" + RecordForm(*result) : std::string(diag::kNil);
}

}  // namespace dravo::exchange
