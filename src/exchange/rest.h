// The signed REST client: a descriptor (RESTAPI) for one authenticated call to
// the exchange, and the record of its outcome (RESTAPIResult).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "diag/error.h"
#include "exchange/envelope.h"
#include "exchange/http_request.h"
#include "exchange/value_text.h"
#include "runtime/runtime.h"

namespace dravo::exchange {

// The credentials. The secret key is only ever the HMAC key and the
// passphrase only ever a header value: neither is printed.
struct APIKeyInfo {
  std::string ApiKey;
  std::string PassPhrase;
  std::string SecKey;
  std::string UserId;  // not used
};

// Request parameters: the query of a GET, the JSON body of a POST.
using ParamMap = JsonMap;

struct RESTAPIResult {
  std::string Url;
  std::string Param;   // the body sent; empty for a GET
  std::string Header;  // the header text of SetHeaders
  int64_t Code = 0;    // HTTP status
  std::string Body;
  Okexv5APIResponse V5Response;
  std::chrono::nanoseconds ReqUsedTime{0};    // start of the call to the answer's head
  std::chrono::nanoseconds TotalUsedTime{0};  // start of the call to its end
};

// "{url param header code body {code msg [data]} 1.2ms 3.4ms}".
std::string RecordForm(const RESTAPIResult& result);
// A reference to the record as a diagnostic operand: "&" + RecordForm, or <nil>.
std::string Operand(const std::shared_ptr<RESTAPIResult>& result);

using RunResult = std::pair<std::shared_ptr<RESTAPIResult>, Err>;

// The request path with its query, the body text, and why they could not be made.
struct ReqInfo {
  std::string uri;
  std::string body;
  Err err;
};

class RESTAPI {
 public:
  std::string EndPoint;  // scheme and host, no trailing "/"
  std::string Method;    // exactly "GET" or "POST"
  std::string Uri;       // the request path, maybe with a query
  ParamMap Param;
  std::chrono::nanoseconds Timeout{0};  // the whole call; zero: none
  std::optional<APIKeyInfo> ApiKeyInfo;
  bool isSimulate = false;  // sends the simulated-trading header

  RESTAPI& SetSimulate(bool b);
  // Overwrites the credentials held, or attaches new ones.
  RESTAPI& SetAPIKey(std::string api_key, std::string sec_key, std::string pass_phrase);

  ReqInfo GenReqInfo() const;
  // Adds the exchange's headers to `request` and returns the header text.
  std::string SetHeaders(HttpRequest& request, const std::string& timestamp,
                         const std::string& sign) const;
  // Prints the dump of the request, the passphrase masked.
  void PrintRequest(const HttpRequest& request, const std::string& body,
                    const std::string& pre_hash) const;

  // Signs, prints and sends the call and decodes the answer. The record and
  // the error may both be present: a call that fails after its request was
  // built returns what it had filled in. The call works on a copy of the
  // descriptor taken here.
  Task<RunResult> Run() const;

 private:
  static Task<RunResult> RunCopy(RESTAPI api);
};

// A descriptor with a time-out of 150 s, no credentials and the simulated
// flag clear; its parameters are a copy of `param`, or none.
RESTAPI NewRESTAPI(std::string ep, std::string method, std::string uri,
                   const ParamMap* param = nullptr);

}  // namespace dravo::exchange
