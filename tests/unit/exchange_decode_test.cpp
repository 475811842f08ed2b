// Decoding answer envelopes and candle answers, and the record forms printed.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "exchange/candle_data.h"
#include "exchange/rest.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;

// Feeds literal answer bodies to the envelope and candle decoders and compares the error message,
// or else a printed form of the result, with an exact text. The tables keep an empty error for a
// body that must decode, so one loop covers both success and failure. KindForm flattens a decoded
// candle answer into one line, which lets the same wanted text judge the direct decoder and the
// one that goes through the document. The last test fills a result record by hand, decodes its
// body into it and checks the form printed for the pointer.
TEST(Envelope, Decoding) {
  struct Case {
    std::string body;
    std::string err;   // empty: decodes
    std::string form;  // the record form when it decodes
  };
  // The printed form follows fixed rules: map keys come out sorted (b, a, c in the body become a,
  // b, c), 1e6 prints as 1e+06, a nested null as <nil> and a null row as map[]. The two spaces in
  // "{0  [" stand around an empty message. Code and msg accept null but no other non-string kind,
  // so a bare 0 for the code is an error.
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
    // A fresh record for each body keeps values of an earlier case from showing up in the form of
    // a later one.
    Okexv5APIResponse out;
    Err err = DecodeV5Response(c.body, out);
    // No error is mapped to empty text, so a body that unexpectedly fails shows the decoder's
    // message in the mismatch.
    EXPECT_EQ(err ? err->message : "", c.err);
    if (!err) {
      EXPECT_EQ(RecordForm(out), c.form);
    }
  }
}

// One row holds a cell of each kind a candle cell can take, so a decoder that turned numbers into
// text, or dropped a null cell, would fail here.
TEST(CandleAnswer, RowsKeepTheirKinds) {
  CandleData out;
  Err err = DecodeCandleData(
      R"({"code":"0","msg":"","data":[["1700000000000","1.5",2.25,true,null,[1],{"a":1}],null,[]]})",
      out);
  // Later lines index into the rows, so a failed decode has to end the test here.
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(out.Code, "0");
  // The null row counts as a row: three come back, not two.
  ASSERT_EQ(out.Data.size(), 3u);
  const CandleRow& row = out.Data[0];
  ASSERT_EQ(row.size(), 7u);
  // std::get throws when the cell holds another alternative, so each of these lines checks the
  // kind as well as the value.
  EXPECT_EQ(std::get<std::string>(row[0]), "1700000000000");
  EXPECT_EQ(std::get<std::string>(row[1]), "1.5");
  // 2.25 is exact in binary, so plain equality works without a tolerance.
  EXPECT_EQ(std::get<double>(row[2]), 2.25);
  EXPECT_EQ(std::get<bool>(row[3]), true);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[4]));
  // Nested arrays and objects are kept as documents and compared through their re-encoded text.
  EXPECT_EQ(std::get<json::Document>(row[5]).Json(), "[1]");
  EXPECT_EQ(std::get<json::Document>(row[6]).Json(), R"({"a":1})");
  // A null row and an empty array both end up as an empty row; after decoding the two can't be
  // told apart.
  EXPECT_TRUE(out.Data[1].empty());
  EXPECT_TRUE(out.Data[2].empty());
}

TEST(CandleAnswer, Failures) {
  struct Case {
    std::string body;
    std::string err;
  };
  // The first two bodies decode: a refusal by the exchange such as 51001 is ordinary content for
  // the decoder, and a missing data member is no error. The type named in a message tells the
  // level that failed: []interface {} for a row of the wrong kind, [][]interface {} for data as a
  // whole. The last body breaks off after a complete data member and still has to fail.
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

// A decoded answer with the kind of every value: code|msg|[s:text n:number b:flag null
// doc:json] per row.
std::string KindForm(const CandleData& d) {
  // Code "0", an empty message and one row of "1", 2.25 and null give 0||[s:1 n:2.25 null].
  std::string form = d.Code + "|" + d.Msg + "|";
  for (const CandleRow& row : d.Data) {
    form += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) form += ' ';
      // std::get_if gives null for any alternative but the one held, so exactly one branch of this
      // chain runs for a cell.
      if (const auto* text = std::get_if<std::string>(&row[i])) {
        form += "s:" + *text;
      } else if (const auto* number = std::get_if<double>(&row[i])) {
        char buf[32];
        // to_chars writes the shortest text that reads back as the same double, so 1e2 shows as
        // 100 and negative zero keeps its sign as -0. It adds no terminator; the returned ptr
        // marks the end. Such a text takes at most 24 characters, which fits the buffer.
        form += "n:" + std::string(buf, std::to_chars(buf, buf + sizeof buf, *number).ptr);
      } else if (const auto* flag = std::get_if<bool>(&row[i])) {
        form += *flag ? "b:true" : "b:false";
      } else if (const auto* doc = std::get_if<json::Document>(&row[i])) {
        form += "doc:" + doc->Json();
      } else {
        // What remains is the empty alternative, a JSON null.
        form += "null";
      }
    }
    form += ']';
  }
  return form;
}

// The usual answer is read in one pass and any other body through the JSON document:
// both give the same result, and the member rules of the document hold for the one-pass
// reading too (a repeated key counts at its last appearance, an exact key before one in
// other letter case, members of no field are passed over whatever they hold).
TEST(CandleAnswer, EveryShapeDecodesAsThroughTheDocument) {
  struct Case {
    std::string body;
    std::string want;  // KindForm, or the error message
  };
  // Forty nested arrays under a member of no field: skipping them must end at the right bracket,
  // or the msg that follows would be lost.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Repeats replace and don't append: data [["a"]] followed by data [["b"]] leaves only s:b. A
  // variant that loses to the exact key isn't checked for kind, so Msg holding 5 does no harm
  // beside msg "ok". With a bad row in data and a number in code, the code error is reported
  // although data stands first in the body. Numbers too small for a double become 0, while 1e400
  // is an error.
  const std::vector<Case> cases = {
      {R"({"code":"0","msg":"","data":[["1700000000000","1.5","2"],null,[]]})",
       "0||[s:1700000000000 s:1.5 s:2][][]"},
      {R"( {"data":[["a",2.25,-0,1e2,12345678901234567890123,true,false,null]]} )"
       "\n",
       "||[s:a n:2.25 n:-0 n:100 n:1.2345678901234568e+22 b:true b:false null]"},
      {R"({"data":[[1e-400,4e-320]]})", "||[n:0 n:4e-320]"},
      {R"({"x":{"a\u0062":"c\u0064"},"y":"g\u0068","co\u0064e":"0","data":[["e\u0066",1]]})",
       "0||[s:ef n:1]"},
      {"{\"code\":\"\\u00e9\\\"\",\"data\":[[\"\\u0031\\\\x\",\"a\xff\",\"\xe4\xb8\xad\"]]}",
       "\xc3\xa9\"||[s:1\\x s:a\xef\xbf\xbd s:\xe4\xb8\xad]"},
      {R"({"x":{"data":[["9"]],"code":1},"y":[[{"msg":2}]],"data":[["1"]],"z":null,"w":)" + deep +
           R"(,"msg":"ok"})",
       "|ok|[s:1]"},
      {R"({"code":"1","data":[["a"]],"code":"2","data":[["b"]]})", "2||[s:b]"},
      {R"({"Code":"a","CODE":"b","Code":"c"})", "c||"},
      {R"({"CODE":"x","code":"y","Code":"z","DATA":[["1"]]})", "y||[s:1]"},
      {R"({"Msg":5,"msg":"ok"})", "|ok|"},
      {R"({"code":null,"msg":null,"data":null})", "||"},
      {R"({"data":[[1,{"b":1.50,"a":[2]},[]]]})", R"(||[n:1 doc:{"a":[2],"b":1.50} doc:[]])"},
      {R"({"data":[["1",1e400]]})",
       "json: cannot unmarshal number 1e400 into Go struct field CandleData.data of type float64"},
      {R"({"data":[5],"code":1})",
       "json: cannot unmarshal number into Go struct field CandleData.code of type string"},
      {R"({"data":[["1"],true]})",
       "json: cannot unmarshal bool into Go struct field CandleData.data of type []interface {}"},
      {R"({"msg":["x"]})",
       "json: cannot unmarshal array into Go struct field CandleData.msg of type string"},
      {R"({"code":"0","data":[["1"]]} x)", "invalid character 'x' after top-level value"},
      {R"({"code":"0","data":[["1"]})", "invalid character '}' after array element"},
      {"[]", "json: cannot unmarshal array into Go value of type exchange.CandleData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Both decoders share one signature, so they can stand in one list and be held to the same
    // wanted text.
    for (auto decode : {DecodeCandleData, DecodeCandleDataFromDocument}) {
      CandleData out;
      const Err err = decode(c.body, out);
      // The message or the form goes into one string, so a decoder that fails where the other
      // succeeds shows up as a plain text difference.
      EXPECT_EQ(err ? err->message : KindForm(out), c.want);
    }
  }
}

TEST(RestApiResult, DefaultRecordForm) {
  auto result = std::make_shared<RESTAPIResult>();
  result->Url = "https://127.0.0.1:9/api/v5/public/time";
  result->Header = "Accept:application/json\nOK-ACCESS-PASSPHRASE:********\n";
  result->Code = 200;
  result->Body = R"({"code":"0","msg":"","data":[{"ts":"1597026383085"}]})";
  // Decoding from Body itself keeps the raw text and the decoded envelope in agreement, as both
  // appear in the printed form.
  ASSERT_FALSE(DecodeV5Response(result->Body, result->V5Response));
  // The printed unit follows the size of the duration: 85234567 ns shows as 85.234567ms, 2500 ms
  // as 2.5s and zero as 0s.
  result->ReqUsedTime = 85234567ns;
  result->TotalUsedTime = 2500ms;
  // The pointer prints as & and the fields in braces, parted by single spaces. The double space
  // after the URL comes from an empty text field between it and the header, and the header's own
  // final newline puts " 200" on a new line.
  EXPECT_EQ(Operand(result),
            "&{https://127.0.0.1:9/api/v5/public/time  Accept:application/json\n"
            "OK-ACCESS-PASSPHRASE:********\n"
            " 200 {\"code\":\"0\",\"msg\":\"\",\"data\":[{\"ts\":\"1597026383085\"}]} "
            "{0  [map[ts:1597026383085]]} 85.234567ms 2.5s}");
  EXPECT_EQ(Operand(std::shared_ptr<RESTAPIResult>()), "<nil>");
  // The three spaces before 0 part three empty text fields from the code.
  EXPECT_EQ(Operand(std::make_shared<RESTAPIResult>()), "&{   0  {  []} 0s 0s}");
}

}  // namespace
}  // namespace dravo::exchange
