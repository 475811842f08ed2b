/*
 * Builds the JSON envelope for success and error answers, and the common errors that ErrorBody can
 * turn into one.
 */
#include "sim-exchange/envelope.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace dravo::tools::sim {

std::string SuccessBody(const boost::json::array& data) {
  boost::json::object envelope;
  envelope["code"] = "0";
  envelope["msg"] = "";
  envelope["data"] = data;
  return boost::json::serialize(envelope);
}

std::string ErrorBody(const ApiError& error) {
  boost::json::object envelope;
  envelope["code"] = error.code;
  envelope["msg"] = error.msg;
  // An empty array rather than a missing key, so clients find "data" in both kinds of answer.
  envelope["data"] = boost::json::array();
  return boost::json::serialize(envelope);
}

ApiError ParamEmpty(const std::string& param) {
  return {400, "50014", "Parameter " + param + " can not be empty."};
}

ApiError ParamError(const std::string& param) {
  return {400, "51000", "Parameter " + param + " error"};
}

ApiError UnknownInstrument() {
  // The HTTP status is 200, so a client notices this error only by reading "code".
  return {200, "51001", "Instrument ID, Instrument ID code or Spread ID doesn't exist."};
}

ApiError MethodNotAllowed() { return {405, "50115", "Invalid request method."}; }

ApiError NotFound() { return {404, "404", "Not Found"}; }

}  // namespace dravo::tools::sim
