#include "split/json_reader.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "sys/strings.h"

bool TextTarget::text(std::string& s) {
  *value_ = std::move(s);
  return true;
}

bool FlagTarget::flag(bool b) {
  value_ = b;
  return true;
}

bool IntegerTarget::integer(std::optional<int64_t> n) {
  if (!n) return false;
  value_ = *n;
  return true;
}

bool foldEquals(std::string_view name, std::string_view known) {
  for (char k : known) {
    auto [c, length] = decodeRune(name);
    if (length == 0) return false;
    name.remove_prefix(length);
    char lower = static_cast<char>(k >= 'A' && k <= 'Z' ? k - 'A' + 'a' : k);
    bool letter = lower >= 'a' && lower <= 'z';
    if (c == static_cast<unsigned char>(k)) continue;
    if (letter &&
        (c == static_cast<unsigned char>(lower) || c == static_cast<char32_t>(lower - 'a' + 'A')))
      continue;
    if ((lower == 's' && c == 0x017F) || (lower == 'k' && c == 0x212A)) continue;
    return false;
  }
  return name.empty();
}

JsonTarget* ObjectTarget::member(std::string_view name) {
  for (const auto& [known, target] : members_)
    if (name == known) return target;
  for (const auto& [known, target] : members_)
    if (foldEquals(name, known)) return target;
  return nullptr;
}

namespace {

using nlohmann::json;

// The code unit of a \u escape at `at`, if there is one.
std::optional<unsigned> escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (char c : text.substr(at + 2, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// The length of the escape at `at` (a backslash) as the parser may take it,
// appended to `out`: a surrogate escape that is not half of a proper pair
// becomes \ufffd.
size_t copyEscape(std::string_view text, size_t at, std::string& out) {
  auto unit = escapedUnit(text, at);
  if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
    size_t length = std::min<size_t>(2, text.size() - at);
    out += text.substr(at, length);
    return length;
  }
  auto low = escapedUnit(text, at + 6);
  if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
    out += text.substr(at, 12);
    return 12;
  }
  out += "\\ufffd";
  return 6;
}

// The text as the JSON parser may take it. Every byte that starts no valid
// UTF-8 sequence becomes U+FFFD, and so does every \u escape of a lone
// surrogate, both of which the parser would refuse. Backslashes occur
// legally only inside strings, so pairing them up from the start finds every
// escape; outside strings the text stays as invalid as it was.
std::string readable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += copyEscape(text, i, out);
      continue;
    }
    auto [c, length] = decodeRune(text.substr(i));
    if (c == 0xFFFD && length == 1) {
      appendRune(out, 0xFFFD);
    } else {
      out += text.substr(i, length);
    }
    i += length;
  }
  return out;
}

// The parser's own message without the prefix naming its exception class and
// without the quoted input, which can be as long as the file.
std::string parserMessage(const nlohmann::detail::exception& e) {
  if (e.id == 406) return "number out of range";
  std::string message = e.what();
  if (size_t end = message.find("] ");
      message.starts_with("[json.exception") && end != std::string::npos)
    message.erase(0, end + 2);
  if (size_t quoted = message.find("; last read: "); quoted != std::string::npos)
    message.erase(quoted);
  return message;
}

// Feeds the parser's events to the targets. Only containers that are being
// decoded have a frame; a value that is skipped or does not fit is passed
// over by counting its depth, so any nesting costs constant memory here.
class Decoder {
 public:
  explicit Decoder(JsonTarget& root) : root_(&root) {}

  bool null() {
    return scalar("null", [](JsonTarget& t) { return t.null(); });
  }
  bool boolean(bool b) {
    return scalar("bool", [&](JsonTarget& t) { return t.flag(b); });
  }
  bool number_integer(json::number_integer_t n) {
    return scalar("number", [&](JsonTarget& t) { return t.integer(n); });
  }
  bool number_unsigned(json::number_unsigned_t n) {
    std::optional<int64_t> value;
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      value = static_cast<int64_t>(n);
    return scalar("number", [&](JsonTarget& t) { return t.integer(value); });
  }
  bool number_float(json::number_float_t, const std::string&) {
    return scalar("number", [](JsonTarget& t) { return t.integer(std::nullopt); });
  }
  bool string(std::string& s) {
    return scalar("string", [&](JsonTarget& t) { return t.text(s); });
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open("object", true); }
  bool start_array(std::size_t) { return open("array", false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = Error{parserMessage(e)};
    return false;
  }

  const std::optional<Error>& syntaxError() const { return syntax_; }
  const std::optional<Error>& typeError() const { return mismatch_; }

 private:
  struct Frame {
    JsonTarget* target;
    bool object;
    JsonTarget* next = nullptr;  // an object's target for the coming value
    std::string label;           // the member name or index, for messages
    size_t count = 0;
  };

  JsonTarget* next();
  bool scalar(const char* type, const std::function<bool(JsonTarget&)>& take);
  bool open(const char* type, bool object);
  bool close();
  void mismatch(const char* type, const JsonTarget& target);

  JsonTarget* root_;
  std::vector<Frame> frames_;
  size_t skipping_ = 0;
  std::optional<Error> syntax_;
  std::optional<Error> mismatch_;
};

JsonTarget* Decoder::next() {
  if (frames_.empty()) return std::exchange(root_, nullptr);
  Frame& top = frames_.back();
  if (top.object) return std::exchange(top.next, nullptr);
  top.label = "[" + std::to_string(top.count++) + "]";
  return top.target->element();
}

bool Decoder::key(std::string& name) {
  if (skipping_ > 0) return true;
  Frame& top = frames_.back();
  top.next = top.target->member(name);
  top.label = "." + name;
  return true;
}

bool Decoder::scalar(const char* type, const std::function<bool(JsonTarget&)>& take) {
  if (skipping_ > 0) return true;
  JsonTarget* target = next();
  if (target != nullptr && !take(*target)) mismatch(type, *target);
  return true;
}

bool Decoder::open(const char* type, bool object) {
  if (skipping_ > 0) {
    ++skipping_;
    return true;
  }
  JsonTarget* target = next();
  bool opened = target != nullptr && (object ? target->openObject() : target->openArray());
  if (!opened) {
    if (target != nullptr) mismatch(type, *target);
    ++skipping_;
    return true;
  }
  frames_.push_back(Frame{.target = target, .object = object});
  return true;
}

bool Decoder::close() {
  if (skipping_ > 0) {
    --skipping_;
  } else {
    frames_.pop_back();
  }
  return true;
}

void Decoder::mismatch(const char* type, const JsonTarget& target) {
  if (mismatch_) return;
  std::string where;
  for (const Frame& frame : frames_) where += frame.label;
  if (where.empty()) where = "the top level";
  mismatch_ = Error{std::string("cannot read ") + type + " as " + target.kind() + " at " + where};
}

// Takes the parser's events only to learn whether the text is well formed.
struct SyntaxCheck {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(std::string&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = Error{parserMessage(e)};
    return false;
  }
  std::optional<Error> error;
};

// Where the byte at `at` stands, as the parser's messages count: lines from
// 1, columns in bytes from 1.
std::string lineAndColumn(std::string_view text, size_t at) {
  std::string_view before = text.substr(0, at);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<> decodeJson(std::string_view text, JsonTarget& root) {
  // The byte order mark is no JSON white space, though the parser would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid character U+FEFF at the start");
  // The parser takes a NUL byte for the end of the input and would pass over
  // whatever follows it; JSON allows the byte nowhere.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail("invalid character U+0000 at " + lineAndColumn(text, nul));
  // Well-formedness is settled before anything is decoded, so that a syntax
  // error late in the text leaves every target as it was.
  SyntaxCheck check;
  Decoder decoder(root);
  try {
    std::string input = readable(text);
    json::sax_parse(input, &check, json::input_format_t::json, true, false);
    if (check.error) return std::unexpected(*check.error);
    json::sax_parse(input, &decoder, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (decoder.syntaxError()) return std::unexpected(*decoder.syntaxError());
  if (decoder.typeError()) return std::unexpected(*decoder.typeError());
  return {};
}
