// The shipper loop, the per-record task and the post task.
#include "logship/shipper.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "diag/line.h"
#include "http/client.h"
#include "logship/collector_url.h"
#include "logship/logger.h"
#include "ops/metrics.h"

namespace dravo::logship {

namespace {

// The answer in the record form of the diagnostic lines: status text, code
// and protocol, as in &{201 Created 201 HTTP/1.1}.
std::string ResponseOperand(const http::Response& response) {
  return diag::FormatRecordRef(
      {response.StatusText(), std::to_string(response.status), response.proto});
}

Task<void> Post(WriteLogRef log) {
  // Read for every post, so a changed address takes effect with the next one.
  const char* address = std::getenv("DRAVO_FluentBitUrl");

  http::Request request;
  request.method = "POST";
  request.url = CollectorUrl(address == nullptr ? "" : address, log->Tag);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = log->Content;
  request.timeout = kPostTimeout;
  // The collector answers an empty body twice; a reused connection would
  // hand the second answer to the next post.
  request.forbid_reuse = log->Content.empty();
  // Nothing in the answer is used: its body is read off the wire and dropped.
  request.discard_body = true;
  const std::string url = request.url;

  ops::LogPostSent();
  http::Response response = co_await http::Perform(std::move(request));
  // A failure after the head (while the ignored body is read) still leaves
  // an answer; only a post that got no answer at all has failed.
  if (response.failure == http::Failure::kSend) {
    diag::Println("requested, response:", url, log->Content, diag::kNil);
    DefaultLogger().Error(response.err ? response.err->message : "post failed");
    ops::LogPostFailed();
    co_return;
  }
  diag::Println("requested, response:", url, log->Content, ResponseOperand(response));
  ops::LogPostAnswered(response.status);
}

Task<void> StartWriteLog(WriteLogRef log) {
  diag::Println("start writelog: " + log->Tag + " " + log->Id);
  Process(std::move(log));
  co_return;
}

}  // namespace

Err Process(WriteLogRef log) {
  runtime::Spawn(Post(std::move(log)));
  return std::nullopt;
}

Task<void> WriteLogProcess(CoreRef core) {
  for (;;) {
    WriteLogRef log = co_await core->WriteLogChan->Receive();
    runtime::Spawn(StartWriteLog(std::move(log)));
    co_await runtime::Sleep(kTakePause);
  }
}

}  // namespace dravo::logship
