// Core's calls to the exchange: the signed call with the configured base
// address and credentials, the server time at start-up, and the unsigned
// fetch of a public endpoint decoded as a candle answer.
#include "core/core.h"
#include "diag/line.h"
#include "exchange/busy_answer.h"
#include "exchange/candle_data.h"
#include "exchange/fetch_gate.h"
#include "exchange/rest.h"
#include "http/client.h"
#include "ops/metrics.h"

namespace dravo {

namespace {

// A hung exchange must not hold a candle request forever; the signed calls
// use the same bound.
constexpr std::chrono::seconds kPublicFetchTimeout{150};

// One GET through the process's candle fetch gate, which it holds until the
// answer is in.
Task<http::Response> PacedFetch(std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kPublicFetchTimeout;
  exchange::FetchGate::Pass pass = co_await exchange::CandleFetchGate().Enter();
  const auto started = runtime::Monotonic();
  http::Response response = co_await http::Perform(std::move(request));
  ops::ExchangeCall(ops::Endpoint::kCandles, runtime::Monotonic() - started,
                    response.failure != http::Failure::kNone || response.status >= 400);
  co_return response;
}

}  // namespace

Task<std::pair<std::shared_ptr<exchange::RESTAPIResult>, Err>> Core::RestInvoke(
    std::string subUrl, std::string method) const {
  exchange::RESTAPI api =
      exchange::NewRESTAPI(ConfigText("connect", "restBaseUrl"), method, subUrl);
  std::string api_key = ConfigText("credentialReadOnly", "okAccessKey");
  std::string secret_key = ConfigText("credentialReadOnly", "secretKey");
  std::string passphrase = ConfigText("credentialReadOnly", "okAccessPassphrase");
  api.SetSimulate(Env == "demoEnv").SetAPIKey(api_key, secret_key, passphrase);
  const auto started = runtime::Monotonic();
  auto [result, err] = co_await api.Run();
  ops::ExchangeCall(ops::EndpointOf(subUrl), runtime::Monotonic() - started,
                    err || (result && result->Code >= 400));
  if (err) diag::Println("restInvoke1 err:", subUrl, err->message);
  co_return std::pair{std::move(result), std::move(err)};
}

Task<std::shared_ptr<exchange::RESTAPIResult>> Core::ShowSysTime() const {
  auto [result, err] = co_await RestInvoke("/api/v5/public/time", "GET");
  diag::Println("serverSystem time:", diag::Verbatim{exchange::Operand(result)});
  co_return result;
}

Task<std::pair<std::shared_ptr<exchange::CandleData>, Err>> Core::v5PublicInvoke(
    std::string subUrl) const {
  const std::string url = ConfigText("connect", "restBaseUrl") + subUrl;
  for (int attempt = 1;; attempt++) {
    http::Response response = co_await PacedFetch(url);
    if (response.failure == http::Failure::kSend) {
      co_return std::pair{std::shared_ptr<exchange::CandleData>{}, std::move(response.err)};
    }
    // A body cut off while it was read is decoded as far as it came.
    auto data = std::make_shared<exchange::CandleData>();
    Err err = exchange::DecodeCandleData(response.body, *data);
    if (err) data.reset();
    if (exchange::IsBusyAnswer(response.status, data.get())) {
      // Never an empty success: a busy answer is tried again, then failed.
      if (attempt == exchange::kBusyTries) {
        co_return std::pair{std::shared_ptr<exchange::CandleData>{},
                            MakeErr(exchange::BusyMessage(response.status, data.get()))};
      }
      co_await runtime::Sleep(exchange::BusyPause(attempt));
      continue;
    }
    if (err) co_return std::pair{std::shared_ptr<exchange::CandleData>{}, std::move(err)};
    co_return std::pair{std::move(data), Err{}};
  }
}

}  // namespace dravo
