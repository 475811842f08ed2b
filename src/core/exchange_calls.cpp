// Core's calls to the exchange: the signed call with the configured base
// address and credentials, the server time at start-up, and the unsigned
// fetch of a public endpoint decoded as a candle answer.
#include "core/core.h"
#include "diag/line.h"
#include "exchange/answer_verdict.h"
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

struct TimedResponse {
  http::Response response;
  std::chrono::nanoseconds took{0};  // from leaving the gate to the answer or the failure
};

// One GET through the process's candle fetch gate, which it holds until the
// answer is in.
Task<TimedResponse> PacedFetch(std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kPublicFetchTimeout;
  exchange::FetchGate::Pass pass = co_await exchange::CandleFetchGate().Enter();
  const auto started = runtime::Monotonic();
  http::Response response = co_await http::Perform(std::move(request));
  co_return TimedResponse{std::move(response), runtime::Monotonic() - started};
}

std::string_view CodeOf(const exchange::CandleData* data) {
  return data == nullptr ? std::string_view() : std::string_view(data->Code);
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
  const bool answered = result && result->Code > 0;
  std::string failure;
  if (!answered) {
    failure = exchange::FailureCode(false, 0, "");
  } else if (err || result->Code >= 400) {
    failure = exchange::FailureCode(true, static_cast<long>(result->Code), result->V5Response.Code);
  }
  ops::ExchangeCall(ops::EndpointOf(subUrl), runtime::Monotonic() - started, failure);
  if (err) diag::Println("restInvoke1 err:", subUrl, err->message);
  co_return std::pair{std::move(result), std::move(err)};
}

Task<std::shared_ptr<exchange::RESTAPIResult>> Core::ShowSysTime() const {
  auto [result, err] = co_await RestInvoke("/api/v5/public/time", "GET");
  diag::Println("serverSystem time:", diag::Verbatim{exchange::Operand(result)});
  co_return result;
}

Task<CandleFetch> Core::v5PublicInvoke(std::string subUrl) const {
  const std::string url = ConfigText("connect", "restBaseUrl") + subUrl;
  for (int attempt = 1;; attempt++) {
    auto [response, took] = co_await PacedFetch(url);
    CandleFetch fetch;
    fetch.tries = attempt;
    fetch.answered = response.failure != http::Failure::kSend;
    fetch.status = response.status;
    // A body cut off while it was read is decoded as far as it came.
    Err decode_err;
    if (fetch.answered) {
      fetch.data = std::make_shared<exchange::CandleData>();
      decode_err = exchange::DecodeCandleData(response.body, *fetch.data);
      if (decode_err) {
        fetch.data.reset();
      } else {
        fetch.code = fetch.data->Code;
        fetch.msg = fetch.data->Msg;
      }
    }
    const exchange::Verdict verdict =
        exchange::Judge(fetch.answered, response.failure == http::Failure::kNone, response.status,
                        fetch.data.get());
    const std::string failure =
        verdict == exchange::Verdict::kData
            ? std::string()
            : exchange::FailureCode(fetch.answered, response.status, CodeOf(fetch.data.get()));
    ops::ExchangeCall(ops::Endpoint::kCandles, took, failure);
    if (verdict == exchange::Verdict::kData) co_return fetch;
    if (exchange::TriedAgain(verdict) && attempt < exchange::kFetchTries) {
      co_await runtime::Sleep(exchange::RetryPause(attempt));
      continue;
    }
    // The last try's failure, as its own kind of answer reports it.
    if (verdict == exchange::Verdict::kBusy) {
      fetch.err = MakeErr(exchange::BusyMessage(response.status, fetch.data.get()));
      fetch.data.reset();
    } else if (!fetch.answered) {
      fetch.err = std::move(response.err);
      if (!fetch.err) fetch.err = MakeErr("no answer from the exchange");
    } else if (!fetch.data) {
      fetch.err = decode_err ? std::move(decode_err) : std::move(response.err);
      if (!fetch.err) fetch.err = MakeErr("HTTP " + std::to_string(response.status));
    } else {
      std::string text = "HTTP " + std::to_string(response.status);
      if (!fetch.data->Code.empty()) text += ", code " + fetch.data->Code;
      if (!fetch.data->Msg.empty()) text += ": " + fetch.data->Msg;
      fetch.err = MakeErr(std::move(text));
    }
    co_return fetch;
  }
}

}  // namespace dravo
