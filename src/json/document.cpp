// The dynamic document: the tree, its getters, and the parser handler that
// builds it from Boost.JSON's event parser so number texts stay exact.
#include "json/document.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>
#include <numeric>

#include "json/parse_error.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace dravo::json {

namespace bj = boost::json;

// Turns JSON text into a tree of shared nodes and reads or rewrites it. Parse runs Boost.JSON's
// parser over a TreeBuilder, which gathers the pieces of keys, strings and numbers, attaches each
// value to the innermost open container and finally gives up the root. A node changes only while
// the builder holds it; the Document handles see it as const. The getters test the kind before
// they touch the node, so a handle without one yields empty results, and WriteTo walks the same
// tree to produce text again.
struct Document::Node {
  Kind kind = Kind::kNull;
  bool flag = false;  // kBool
  std::string text;   // kString: the text; kNumber: the number as written
  std::vector<Document> items;
  std::vector<Member> members;
};

namespace {

// Items() returns a reference, so a value that is no array needs an empty vector that outlives the
// call; NoMembers does the same for Members().
const std::vector<Document>& NoItems() {
  static const std::vector<Document> none;
  return none;
}

const std::vector<Document::Member>& NoMembers() {
  static const std::vector<Document::Member> none;
  return none;
}

bool IsDecimalInteger(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A key given more than once counts only where it last appears, with the
// value it has there, so "later in the text wins" holds across members too.
void DropRepeatedKeys(std::vector<Document::Member>& members) {
  if (members.size() < 2) return;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indexes leaves the members in text order, and the stable sort keeps equal keys in
  // order of appearance, so the last of a run is the one to keep. For keys a, b, a the order is 0,
  // 2, 1; member 0 is marked, and b and the second a remain.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::vector<bool> repeated(members.size(), false);
  bool any = false;
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (members[order[i]].key == members[order[i + 1]].key) {
      repeated[order[i]] = true;
      any = true;
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (repeated[i]) continue;
    // Skipping kept == i avoids moving a member onto itself, which could empty it.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

}  // namespace

// Receives Boost.JSON's parse events and builds the tree. Containers are
// linked to their parent when they open and filled while they are open.
class TreeBuilder {
 public:
  // The parser reads these four limits from its handler; the largest size_t means no limit of our
  // own.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Document TakeRoot() { return std::move(root_); }

  ParseContext Context() const {
    ParseContext c;
    if (!open_.empty()) {
      c.innermost = open_.back()->kind == Kind::kObject ? ParseContext::Container::kObject
                                                        : ParseContext::Container::kArray;
    }
    c.after_key = after_key_;
    return c;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return Open(Kind::kObject); }
  bool on_object_end(std::size_t, bj::error_code&) {
    // Must run before Close(), while the finished object is still the innermost open container.
    DropRepeatedKeys(open_.back()->members);
    return Close();
  }
  bool on_array_begin(bj::error_code&) { return Open(Kind::kArray); }
  bool on_array_end(std::size_t, bj::error_code&) { return Close(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    // Invalid bytes are replaced only once the key is whole, since a multi-byte character may be
    // split between two pieces and each half alone would look invalid. on_string does the same for
    // its text.
    key_ = ReplaceInvalidUtf8(key_);
    after_key_ = true;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return Leaf(Kind::kString, ReplaceInvalidUtf8(text_));
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The converted values of all three number events are ignored and the characters kept, so 1.10
  // stays 1.10 and digits beyond a double's precision survive.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return Number(s); }

  bool on_bool(bool b, bj::error_code&) {
    auto node = std::make_shared<Document::Node>();
    node->kind = Kind::kBool;
    node->flag = b;
    return Attach(std::move(node));
  }
  bool on_null(bj::error_code&) { return Leaf(Kind::kNull, {}); }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool Number(bj::string_view s) {
    text_.append(s.data(), s.size());
    return Leaf(Kind::kNumber, std::move(text_));
  }

  bool Leaf(Kind kind, std::string text) {
    auto node = std::make_shared<Document::Node>();
    node->kind = kind;
    node->text = std::move(text);
    // The next string or number appends to this buffer, so it must start empty, also after
    // Number() has moved the text out.
    text_.clear();
    return Attach(std::move(node));
  }

  bool Open(Kind kind) {
    auto node = std::make_shared<Document::Node>();
    node->kind = kind;
    // The pointer stays valid after the handle moves: the parent's vector may reallocate its
    // Documents, but the node itself stays where it is, owned through root_.
    Document::Node* raw = node.get();
    Attach(std::move(node));
    open_.push_back(raw);
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  bool Attach(std::shared_ptr<Document::Node> node) {
    Document doc(std::move(node));
    after_key_ = false;
    if (open_.empty()) {
      root_ = std::move(doc);
    } else if (open_.back()->kind == Kind::kArray) {
      open_.back()->items.push_back(std::move(doc));
    } else {
      // A container uses up its key when it opens, not when it closes, so the keys of its own
      // members start from an empty buffer.
      open_.back()->members.push_back({std::move(key_), std::move(doc)});
      key_.clear();
    }
    return true;
  }

  Document root_;
  std::vector<Document::Node*> open_;  // containers not yet closed, innermost last
  std::string key_;                    // the key of the member being read
  std::string text_;                   // pieces of the string or number being read
  // True from the end of a key until its value is attached; tells a syntax error there from one
  // elsewhere in the object.
  bool after_key_ = false;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ParseResult Parse(std::string_view text, Trailing trailing) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Without this the parser would refuse bad bytes before ReplaceInvalidUtf8 could see them.
  options.allow_invalid_utf8 = true;
  bj::basic_parser<TreeBuilder> parser(options);
  bj::error_code ec;
  // False says that no more text follows, so a value cut short is reported as incomplete and a
  // number ending the text counts as finished.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == bj::error::too_deep) return {{}, MakeErr(std::string(kTooDeep))};
    if (ec == bj::error::incomplete) return {{}, MakeErr(std::string(kUnexpectedEnd))};
    return {{}, MakeErr(DescribeSyntaxError(text, used, parser.handler().Context()))};
  }
  if (trailing == Trailing::kReject) {
    while (used < text.size() && IsSpace(text[used])) ++used;
    if (used < text.size()) {
      return {{}, MakeErr(DescribeTrailingText(static_cast<unsigned char>(text[used])))};
    }
  }
  return {parser.handler().TakeRoot(), std::nullopt};
}

// A handle without a node is absent, so any other kind guarantees that node_ is set; the getters
// rely on this.
Kind Document::kind() const { return node_ ? node_->kind : Kind::kAbsent; }

Document Document::Get(std::string_view key) const {
  // Non-objects have no members here, so the loop falls through to the empty document. Each
  // look-up is a linear scan, and the keys are unique by now.
  for (const Member& m : Members()) {
    if (m.key == key) return m.value;
  }
  return {};
}

std::string Document::String() const { return IsString() ? node_->text : std::string(); }

std::int64_t Document::Int() const {
  // from_chars alone would read 1.5 as 1 and stop at the point, so the whole text is checked
  // first.
  if (!IsNumber() || !IsDecimalInteger(node_->text)) return 0;
  const std::string& t = node_->text;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // On overflow from_chars leaves value at 0, so the sign picks the limit: 9223372036854775808
  // gives the maximum, one below it.
  if (ec == std::errc::result_out_of_range) {
    return t.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

bool Document::Bool() const { return IsBool() && node_->flag; }

std::string_view Document::NumberText() const {
  // The view points into the node, so it is valid only while some handle keeps that node or a
  // container above it alive.
  return IsNumber() ? std::string_view(node_->text) : std::string_view();
}

const std::vector<Document>& Document::Items() const {
  return IsArray() ? node_->items : NoItems();
}

const std::vector<Document::Member>& Document::Members() const {
  return IsObject() ? node_->members : NoMembers();
}

void Document::WriteTo(Writer& w) const {
  switch (kind()) {
    case Kind::kAbsent:
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(node_->flag);
      return;
    case Kind::kNumber:
      w.Raw(node_->text);
      return;
    case Kind::kString:
      w.String(node_->text);
      return;
    case Kind::kArray:
      w.BeginArray();
      // Recursion goes one call deeper per nesting level, which the depth limit in Parse bounds.
      for (const Document& item : node_->items) item.WriteTo(w);
      w.EndArray();
      return;
    case Kind::kObject: {
      // Pointers are sorted because the shared node is const and Members() promises text order.
      // Keys compare byte by byte, so "B" comes before "a".
      std::vector<const Member*> sorted;
      sorted.reserve(node_->members.size());
      for (const Member& m : node_->members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const Member* a, const Member* b) { return a->key < b->key; });
      w.BeginObject();
      for (const Member* m : sorted) {
        w.Key(m->key);
        m->value.WriteTo(w);
      }
      w.EndObject();
      return;
    }
  }
}

std::string Document::Json() const {
  Writer w;
  WriteTo(w);
  return w.Take();
}

}  // namespace dravo::json
