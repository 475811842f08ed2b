// Options of one libcurl transfer and the callbacks that collect its answer.
#include "http/transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/header_check.h"

namespace dravo::http {

namespace {

constexpr char kUserAgent[] = "dravo/1.0";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualsIgnoringCase(h.name, name); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

long CeilMilliseconds(std::chrono::nanoseconds d) {
  return static_cast<long>((d.count() + 999'999) / 1'000'000);
}

// Finished easy handles kept for the next transfers: making one costs a few
// kilobytes of zeroed memory and its buffers every time, and the log shipper
// makes one every 50 ms. Only the loop's thread runs transfers.
constexpr size_t kKeptHandles = 4;
std::vector<CURL*>& KeptHandles() {
  static auto* kept = new std::vector<CURL*>;
  return *kept;
}

CURL* TakeHandle() {
  std::vector<CURL*>& kept = KeptHandles();
  if (kept.empty()) return curl_easy_init();
  CURL* easy = kept.back();
  kept.pop_back();
  return easy;
}

void GiveBack(CURL* easy) {
  std::vector<CURL*>& kept = KeptHandles();
  if (kept.size() >= kKeptHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  // Every option back at its default: the next transfer sets its own.
  curl_easy_reset(easy);
  kept.push_back(easy);
}

}  // namespace

std::string Response::StatusText() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

Transfer::Transfer(Request request) : request_(std::move(request)) {
  response_.started = Response::Clock::now();
  // Only http and https; curl would otherwise guess a scheme for a bare host
  // or path, and a bare path must fail like any other unusable address.
  if (!StartsWithIgnoringCase(request_.url, "http://") &&
      !StartsWithIgnoringCase(request_.url, "https://")) {
    Fail(Failure::kSend, std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) + ": \"" +
                             request_.url + "\" is not an http or https URL");
    return;
  }
  if (Err err = CheckHeaderValues(request_.headers)) {
    Fail(Failure::kSend, std::move(err->message));
    return;
  }
  easy_ = TakeHandle();
  if (easy_ == nullptr) {
    Fail(Failure::kSend, curl_easy_strerror(CURLE_FAILED_INIT));
    return;
  }
  Configure();
}

Transfer::~Transfer() {
  if (easy_ != nullptr) GiveBack(easy_);
  curl_slist_free_all(headers_);
}

void Transfer::Configure() {
  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_detail_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // A proxy's CONNECT answer must not pass for the head of the real answer.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);  // that bundle instead of the system's roots
  }
  if (request_.timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, CeilMilliseconds(request_.timeout));
  }
  if (request_.forbid_reuse) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);

  if (request_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    if (request_.method != "POST")
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    if (request_.method == "POST" || !request_.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    }
  }

  for (const Header& h : request_.headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:"
    // would remove the header instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // Headers curl would add on its own beyond host, length, agent and
  // encodings. A peer that never answers "100-continue" would stall every
  // larger post by a second.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!HasHeader(request_.headers, "Accept")) headers_ = curl_slist_append(headers_, "Accept:");
  if (!HasHeader(request_.headers, "Content-Type")) {
    headers_ = curl_slist_append(headers_, "Content-Type:");
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

void Transfer::Fail(Failure failure, std::string message) {
  response_.failure = failure;
  response_.err = MakeErr(std::move(message));
}

Response Transfer::Finish(CURLcode result) {
  response_.ended = Response::Clock::now();
  if (easy_ != nullptr && result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (error_detail_[0] != '\0') message += std::string(": ") + error_detail_;
    // The system's own reason, such as "Connection refused", when curl's
    // text does not already name it.
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      std::string reason = std::strerror(static_cast<int>(os_errno));
      if (message.find(reason) == std::string::npos) message += " (" + reason + ")";
    }
    Fail(response_.head_at ? Failure::kRead : Failure::kSend, std::move(message));
  } else if (easy_ != nullptr && !response_.head_at) {
    FailWithoutFinalHead();
  }
  if (!response_.head_at) response_.status = 0;  // an interim head is no status of the answer
  return std::move(response_);
}

void Transfer::FailWithoutFinalHead() {
  // curl ends an exchange whose last head was 1xx (such as 101 Switching
  // Protocols, which it did not ask for) as a success; it is no answer.
  Fail(Failure::kSend, "no final answer: the server's last head has status " +
                           std::to_string(response_.status) + ", below 200");
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  Response& r = self->response_;
  size_t n = size * count;
  std::string_view line = Trim(std::string_view(data, n));
  if (r.head_at) return n;  // trailers after the body
  if (StartsWithIgnoringCase(line, "HTTP/")) {
    // A new head: an interim 1xx head before it is forgotten.
    r.headers.clear();
    r.reason.clear();
    size_t sp = line.find(' ');
    r.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
    size_t sp2 = rest.find(' ');
    r.status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
    if (sp2 != std::string_view::npos) r.reason = std::string(Trim(rest.substr(sp2 + 1)));
  } else if (line.empty()) {
    if (r.status >= 200) r.head_at = Response::Clock::now();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  size_t n = size * count;
  if (!self->request_.discard_body) self->response_.body.append(data, n);
  return n;
}

}  // namespace dravo::http
