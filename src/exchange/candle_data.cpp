// Decoding of candle answers: the usual answer in one pass straight into its
// rows, any other body through the JSON document.
#include "exchange/candle_data.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "exchange/envelope_reading.h"
#include "exchange/value_text.h"
#include "json/read.h"
#include "json/utf8.h"

namespace dravo::exchange {

namespace {

namespace bj = boost::json;

constexpr std::string_view kRecord = "CandleData";

RowValue ToRowValue(const json::Document& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return v.Bool();
    case json::Kind::kNumber:
      return NumberValue(v);
    case json::Kind::kString:
      return v.String();
    case json::Kind::kArray:
    case json::Kind::kObject:
      return v;
    case json::Kind::kAbsent:
    case json::Kind::kNull:
      break;
  }
  return std::monostate{};
}

// The text of a JSON string as the document gives it: a byte that starts no
// well-formed UTF-8 sequence read as U+FFFD.
std::string StringValue(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(text) : json::ReplaceInvalidUtf8(text);
}

// Receives Boost.JSON's parse events for the usual candle answer and fills
// CandleData as they come, without a document in between:
//   {"code": text or null, "msg": text or null,
//    "data": null or [ null or [ text, number, true, false or null ... ] ... ],
//    any other members, whatever they hold}.
// At anything else it gives up and stops the parse, leaving the body to the
// general decoder: a body that is not an object, a value of another kind for
// code, msg, data or a row, a list or object inside a row, a number whose
// value is not a finite double, and a code, msg or data member given twice
// or with its key in other letter case (where the document's rules for
// repeated and case-folded keys decide which one counts). Whatever it reads
// to the end is what the general decoder gives for the same body.
class UsualAnswerReader {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit UsualAnswerReader(CandleData& out) : out_(out) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return Skip();
    if (place_ != Place::kTop) return GiveUp(ec);
    place_ = Place::kEnvelope;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    if (skipped_depth_ > 0) --skipped_depth_;
    return true;  // otherwise the envelope's end, the last event of the parse
  }

  bool on_array_begin(bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return Skip();
    if (place_ == Place::kEnvelope && member_ == Member::kData) {
      place_ = Place::kData;
      return true;
    }
    if (place_ != Place::kData) return GiveUp(ec);
    place_ = Place::kRow;
    // Rows of one answer are as long as each other: room for as many values
    // as the row before had.
    row_ = &out_.Data.emplace_back();
    row_->reserve(last_row_size_);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else if (place_ == Place::kRow) {
      last_row_size_ = row_->size();
      place_ = Place::kData;
    } else {
      place_ = Place::kEnvelope;
    }
    return true;
  }

  // A key, string or number comes in pieces around escapes (and across
  // buffers): every piece is kept, wherever it is, and the last event takes
  // them all.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return Piece(key_, s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skipped_depth_ == 0) member_ = MemberOf(Whole(key_, s));
    key_.clear();
    return member_ != Member::kUnsure || GiveUp(ec);
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return Piece(text_, s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const bool go_on = String(Whole(text_, s), ec);
    text_.clear();
    return go_on;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) { return Piece(text_, s); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return OnNumber(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return OnNumber(s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return OnNumber(s, ec); }

  bool on_bool(bool b, bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return true;
    if (place_ != Place::kRow) return GiveUp(ec);
    row_->emplace_back(std::in_place_type<bool>, b);
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return true;
    switch (place_) {
      case Place::kRow:
        row_->emplace_back(std::monostate{});
        return true;
      case Place::kData:
        out_.Data.emplace_back();  // a null row is an empty row
        return true;
      case Place::kEnvelope:
        return true;  // code, msg or data null: left empty
      case Place::kTop:
        break;
    }
    return GiveUp(ec);
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Place { kTop, kEnvelope, kData, kRow };  // where the next value goes
  enum class Member { kOther, kCode, kMsg, kData, kUnsure };

  // Which envelope member a key starts. A second code, msg or data, or one
  // whose key differs from the name only in letter case, is unsure.
  Member MemberOf(std::string_view key) {
    for (auto [name, member, seen] : {std::tuple{"code", Member::kCode, &seen_code_},
                                      std::tuple{"msg", Member::kMsg, &seen_msg_},
                                      std::tuple{"data", Member::kData, &seen_data_}}) {
      if (key == name) {
        if (*seen) return Member::kUnsure;
        *seen = true;
        return member;
      }
      if (json::EqualIgnoringAsciiCase(key, name)) return Member::kUnsure;
    }
    return Member::kOther;
  }

  // The value of a member that no field reads: read to its end and dropped.
  bool SkipsValue() const { return place_ == Place::kEnvelope && member_ == Member::kOther; }
  bool Skip() {
    ++skipped_depth_;
    return true;
  }

  static bool Piece(std::string& pieces, bj::string_view s) {
    pieces.append(s.data(), s.size());
    return true;
  }
  // The whole text whose last piece is `s`; valid until `pieces` changes.
  static std::string_view Whole(std::string& pieces, bj::string_view s) {
    if (pieces.empty()) return {s.data(), s.size()};
    pieces.append(s.data(), s.size());
    return pieces;
  }

  bool String(std::string_view text, bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return true;
    if (place_ == Place::kRow) {
      row_->emplace_back(std::in_place_type<std::string>, StringValue(text));
    } else if (place_ == Place::kEnvelope && member_ == Member::kCode) {
      out_.Code = StringValue(text);
    } else if (place_ == Place::kEnvelope && member_ == Member::kMsg) {
      out_.Msg = StringValue(text);
    } else {
      return GiveUp(ec);
    }
    return true;
  }

  bool OnNumber(bj::string_view s, bj::error_code& ec) {
    const bool go_on = Number(Whole(text_, s), ec);
    text_.clear();
    return go_on;
  }
  bool Number(std::string_view text, bj::error_code& ec) {
    if (skipped_depth_ > 0 || SkipsValue()) return true;
    if (place_ != Place::kRow) return GiveUp(ec);
    // Correctly rounded like the document's strtod; out of range (also an
    // underflow, where the two may differ) is left to the general decoder.
    double value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
      return GiveUp(ec);
    }
    row_->emplace_back(std::in_place_type<double>, value);
    return true;
  }

  static bool GiveUp(bj::error_code& ec) {
    ec = bj::error::exception;  // any error: it only stops the parse
    return false;
  }

  CandleData& out_;
  Place place_ = Place::kTop;
  Member member_ = Member::kOther;  // the envelope member being read
  std::size_t skipped_depth_ = 0;   // lists and objects open inside a skipped value
  bool seen_code_ = false, seen_msg_ = false, seen_data_ = false;
  CandleRow* row_ = nullptr;       // the row being read, in out_.Data
  std::size_t last_row_size_ = 9;  // values in the row before it; nine, as sent, before the first
  std::string key_;                // pieces of the key being read
  std::string text_;               // pieces of the string or number being read
};

// True when the body is the usual answer and `out` holds it; false leaves
// `out` to be reset.
bool ReadUsualAnswer(std::string_view body, CandleData& out) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<UsualAnswerReader> parser(options, out);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  return !ec && body.find_first_not_of(" \t\n\r", used) == std::string_view::npos;
}

}  // namespace

Err DecodeCandleData(std::string_view body, CandleData& out) {
  out = {};
  if (ReadUsualAnswer(body, out)) return std::nullopt;
  return DecodeCandleDataFromDocument(body, out);
}

Err DecodeCandleDataFromDocument(std::string_view body, CandleData& out) {
  out = {};
  json::Document doc;
  if (Err err = ParseEnvelopeObject(body, "exchange.CandleData", doc)) return err;
  if (Err err = ReadCodeAndMsg(doc, kRecord, out.Code, out.Msg)) return err;
  json::Document data = json::FindField(doc, "data");
  if (data.IsAbsent() || data.IsNull()) return std::nullopt;
  if (!data.IsArray())
    return MakeErr(json::FieldKindError(data, kRecord, "data", "[][]interface {}"));
  for (const json::Document& row : data.Items()) {
    CandleRow& values = out.Data.emplace_back();
    if (row.IsNull()) continue;
    if (!row.IsArray())
      return MakeErr(json::FieldKindError(row, kRecord, "data", "[]interface {}"));
    values.reserve(row.Items().size());
    for (const json::Document& v : row.Items()) {
      // A number beyond the range of a double has no value a row can hold, nor one that
      // could be stored or published again as JSON: such an answer does not decode.
      if (v.IsNumber() && !std::isfinite(NumberValue(v))) {
        return MakeErr("json: cannot unmarshal number " + std::string(v.NumberText()) +
                       " into Go struct field CandleData.data of type float64");
      }
      values.push_back(ToRowValue(v));
    }
  }
  return std::nullopt;
}

}  // namespace dravo::exchange
