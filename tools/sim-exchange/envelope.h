// The exchange's answer envelope {"code","msg","data"} and its error answers.
#pragma once

#include <boost/json/array.hpp>
#include <string>

namespace dravo::tools::sim {

// An error answer: HTTP status plus the envelope's code and message (data is []).
struct ApiError {
  unsigned http_status = 400;
  std::string code;
  std::string msg;
};

// {"code":"0","msg":"","data":[...]}
std::string SuccessBody(const boost::json::array& data);
// {"code":"...","msg":"...","data":[]}
std::string ErrorBody(const ApiError& error);

// The common error answers, with the exchange's codes and HTTP statuses.
ApiError ParamEmpty(const std::string& param);  // 50014, 400
ApiError ParamError(const std::string& param);  // 51000, 400
ApiError UnknownInstrument();                   // 51001, 200
ApiError MethodNotAllowed();                    // 50115, 405
ApiError NotFound();                            // 404 for a path the exchange does not have

}  // namespace dravo::tools::sim
