// Decoding answer envelopes and candle answers, and the record forms printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/candle_data.h"
#include "exchange/rest.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;

TEST(Envelope, Decoding) {
  struct Case {
    std::string body;
    std::string err;   // empty: decodes
    std::string form;  // the record form when it decodes
  };
  const std::vector<Case> cases = {
      {R"({"code":"0","msg":"","data":[{"ts":"1597026383085"}]})", "",
       "{0  [map[ts:1597026383085]]}"},
      {R"({"msg":"Too Many Requests","code":"50011"})", "", "{50011 Too Many Requests []}"},
      {R"({"code":"0","data":[{"b":1.5,"a":[1,"x",true,null],"c":{"z":1e6,"y":{}}},null],"x":5})",
       "", "{0  [map[a:[1 x true <nil>] b:1.5 c:map[y:map[] z:1e+06]] map[]]}"},
      {R"({"code":null,"data":null})", "", "{  []}"},
      {"{}", "", "{  []}"},
      {"", "unexpected end of JSON input", ""},
      {"<html><body>502 Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value", ""},
      {R"({"code":"0"} trailing)", "invalid character 't' after top-level value", ""},
      {R"([{"code":"0"}])",
       "json: cannot unmarshal array into Go value of type exchange.Okexv5APIResponse", ""},
      {"null", "json: cannot unmarshal null into Go value of type exchange.Okexv5APIResponse", ""},
      {R"({"code":0,"msg":"","data":[]})",
       "json: cannot unmarshal number into Go struct field Okexv5APIResponse.code of type string",
       ""},
      {R"({"code":"0","msg":5})",
       "json: cannot unmarshal number into Go struct field Okexv5APIResponse.msg of type string",
       ""},
      {R"({"code":"0","data":[["1","2"]]})",
       "json: cannot unmarshal array into Go struct field Okexv5APIResponse.data of type "
       "map[string]interface {}",
       ""},
      {R"({"code":"0","data":{"ts":"1"}})",
       "json: cannot unmarshal object into Go struct field Okexv5APIResponse.data of type "
       "[]map[string]interface {}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Okexv5APIResponse out;
    Err err = DecodeV5Response(c.body, out);
    EXPECT_EQ(err ? err->message : "", c.err);
    if (!err) {
      EXPECT_EQ(RecordForm(out), c.form);
    }
  }
}

TEST(CandleAnswer, RowsKeepTheirKinds) {
  CandleData out;
  Err err = DecodeCandleData(
      R"({"code":"0","msg":"","data":[["1700000000000","1.5",2.25,true,null,[1],{"a":1}],null,[]]})",
      out);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(out.Code, "0");
  ASSERT_EQ(out.Data.size(), 3u);
  const CandleRow& row = out.Data[0];
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(std::get<std::string>(row[0]), "1700000000000");
  EXPECT_EQ(std::get<std::string>(row[1]), "1.5");
  EXPECT_EQ(std::get<double>(row[2]), 2.25);
  EXPECT_EQ(std::get<bool>(row[3]), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[4]));
  EXPECT_EQ(std::get<json::Document>(row[5]).Json(), "[1]");
  EXPECT_EQ(std::get<json::Document>(row[6]).Json(), R"({"a":1})");
  EXPECT_TRUE(out.Data[1].empty());
  EXPECT_TRUE(out.Data[2].empty());
}

TEST(CandleAnswer, Failures) {
  struct Case {
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"code":"51001","msg":"Instrument ID doesn't exist.","data":[]})", ""},
      {R"({"code":"0"})", ""},
      {"", "unexpected end of JSON input"},
      {"<!DOCTYPE html>", "invalid character '<' looking for beginning of value"},
      {R"({"code":"0","data":[{"ts":"1"}]})",
       "json: cannot unmarshal object into Go struct field CandleData.data of type []interface {}"},
      {R"({"code":"0","data":["1","2"]})",
       "json: cannot unmarshal string into Go struct field CandleData.data of type []interface {}"},
      {R"({"code":"0","data":"x"})",
       "json: cannot unmarshal string into Go struct field CandleData.data of type [][]interface "
       "{}"},
      {R"({"code":1})",
       "json: cannot unmarshal number into Go struct field CandleData.code of type string"},
      {R"({"code":"0","data":[["1","2"]],"x":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CandleData out;
    Err err = DecodeCandleData(c.body, out);
    EXPECT_EQ(err ? err->message : "", c.err);
  }
}

TEST(RestApiResult, DefaultRecordForm) {
  auto result = std::make_shared<RESTAPIResult>();
  result->Url = "https://127.0.0.1:9/api/v5/public/time";
  result->Header = "Accept:application/json\nOK-ACCESS-PASSPHRASE:********\n";
  result->Code = 200;
  result->Body = R"({"code":"0","msg":"","data":[{"ts":"1597026383085"}]})";
  ASSERT_FALSE(DecodeV5Response(result->Body, result->V5Response));
  result->ReqUsedTime = 85234567ns;
  result->TotalUsedTime = 2500ms;
  EXPECT_EQ(Operand(result),
            "&{https://127.0.0.1:9/api/v5/public/time  Accept:application/json\n"
            "OK-ACCESS-PASSPHRASE:********\n"
            " 200 {\"code\":\"0\",\"msg\":\"\",\"data\":[{\"ts\":\"1597026383085\"}]} "
            "{0  [map[ts:1597026383085]]} 85.234567ms 2.5s}");
  EXPECT_EQ(Operand(std::shared_ptr<RESTAPIResult>()), "<nil>");
  EXPECT_EQ(Operand(std::make_shared<RESTAPIResult>()), "&{   0  {  []} 0s 0s}");
}

}  // namespace
}  // namespace dravo::exchange
