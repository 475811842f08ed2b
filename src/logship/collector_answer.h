// What a post to the log collector came back with, and the parser that reads
// it off the wire. Nothing of the answer is used beyond its status line, so
// the parser keeps no header and drops the body as it arrives; it is bounded
// in the size of the head it accepts.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravo::logship {

struct CollectorAnswer {
  // A final head (status 200 or more) arrived. Whatever happens after it, an
  // answer is an answer; without one the post failed and `error` says why.
  bool answered = false;
  int status = 0;
  std::string reason;              // "Created"; may be empty
  std::string proto = "HTTP/1.1";  // the answer's protocol, as its status line names it
  std::string error;

  // "201 Created", or "201" when the head had no reason phrase.
  std::string StatusText() const;
};

// One head and its body, as Beast's parser reads them, keeping only the
// status line. A 1xx head is a whole message here; the caller starts a new
// parser for the head that follows it.
class AnswerParser : public boost::beast::http::basic_parser<false> {
 public:
  // The longest head accepted: the collector's heads are about 100 bytes.
  static constexpr std::uint32_t kHeadLimit = 4 * 1024;

  AnswerParser();

  int status() const { return status_; }
  std::string_view reason() const { return reason_; }
  int version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::string reason_;
  int version_ = 11;
};

}  // namespace dravo::logship
