// Run: one signed call from descriptor to decoded answer, with the lines it
// prints when a step fails.
#include <boost/url/parse.hpp>

#include "diag/line.h"
#include "exchange/rest.h"
#include "exchange/signing.h"
#include "http/client.h"

namespace dravo::exchange {

namespace {

// A URL that the HTTP request cannot be made from. A bare path (an empty
// base address) is still a request; its send fails.
Err CheckUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) return std::nullopt;
  return MakeErr("parse \"" + url + "\": " + parsed.error().message());
}

}  // namespace

Task<RunResult> RESTAPI::RunCopy(RESTAPI api) {
  if (!api.ApiKeyInfo) co_return RunResult{nullptr, MakeErr("APIKey不可为空")};
  const auto start = runtime::Monotonic();
  std::shared_ptr<RESTAPIResult> res;
  // The last step of every return once the record exists.
  auto finish = [&](Err err) {
    if (res) res->TotalUsedTime = runtime::Monotonic() - start;
    return RunResult{res, std::move(err)};
  };

  ReqInfo info = api.GenReqInfo();
  if (info.err) co_return finish(info.err);
  HttpRequest request;
  request.Method = api.Method;
  request.Url = api.EndPoint + info.uri;
  request.Body = info.body;
  if (Err err = CheckUrl(request.Url)) co_return finish(err);
  res = std::make_shared<RESTAPIResult>();
  res->Url = request.Url;
  res->Param = info.body;

  const std::string timestamp = IsoTime();
  const std::string pre_hash = PreHashString(timestamp, api.Method, info.uri, info.body);
  auto [sign, sign_err] = HmacSha256Base64Signer(pre_hash, api.ApiKeyInfo->SecKey);
  if (sign_err) co_return finish(sign_err);
  res->Header = api.SetHeaders(request, timestamp, sign);
  api.PrintRequest(request, info.body, pre_hash);

  http::Response answer = co_await http::Perform(ToHttp(request, api.Timeout));
  if (answer.failure == http::Failure::kSend) {
    diag::Println("请求失败！", *answer.err);
    co_return finish(answer.err);
  }
  res->ReqUsedTime = *answer.head_at - start;
  if (answer.failure == http::Failure::kRead) {
    diag::Println("获取请求结果失败！", *answer.err);
    co_return finish(answer.err);
  }
  res->Body = std::move(answer.body);
  res->Code = answer.status;
  Okexv5APIResponse envelope;
  if (Err err = DecodeV5Response(res->Body, envelope)) {
    diag::Println("解析v5返回失败！", *err);
    co_return finish(err);
  }
  res->V5Response = std::move(envelope);
  co_return finish(std::nullopt);
}

}  // namespace dravo::exchange
