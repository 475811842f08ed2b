// One exchange as a libcurl easy handle: the options taken from a Request, and
// the callbacks that collect the Response.
#pragma once

#include <curl/curl.h>

#include "http/message.h"

namespace dravo::http {

class Transfer {
 public:
  explicit Transfer(Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The handle to run, or null when the request was refused before any I/O
  // (the response then already holds the send failure).
  CURL* Easy() { return easy_; }
  // Fills in the outcome from the transfer's result and returns the response.
  Response Finish(CURLcode result);

 private:
  void Configure();
  void Fail(Failure failure, std::string message);
  void FailWithoutFinalHead();
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  Request request_;
  Response response_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_detail_[CURL_ERROR_SIZE] = {};
};

}  // namespace dravo::http
