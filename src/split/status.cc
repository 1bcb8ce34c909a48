/*
 * Turns a splitState into one JSON object and back, and writes it to a file. Both directions walk
 * kStateFields, which pairs a JSON name with a pointer to a member, and the member's type picks
 * the valueText or targetFor overload. A field of a new type therefore needs both overloads.
 */
#include "split/status.h"

#include <chrono>
#include <memory>
#include <vector>

#include "split/json_reader.h"
#include "sys/file.h"
#include "sys/strings.h"

namespace {

// A JSON string that is safe to embed in HTML as well: the characters a
// browser or a script might take for markup or line ends are escaped, and
// bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    auto [c, length] = decodeRune(text);
    // A bad byte decodes as U+FFFD with length 1; a real U+FFFD takes three bytes in UTF-8 and is
    // copied as it is.
    bool invalid = c == 0xFFFD && length == 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (invalid) {
      out += "\\ufffd";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

std::string valueText(int64_t value) { return std::to_string(value); }
std::string valueText(bool value) { return value ? "true" : "false"; }
std::string valueText(const std::string& value) { return jsonString(value); }

std::unique_ptr<JsonTarget> targetFor(int64_t& value) {
  return std::make_unique<IntegerTarget>(value);
}
std::unique_ptr<JsonTarget> targetFor(bool& value) { return std::make_unique<FlagTarget>(value); }
std::unique_ptr<JsonTarget> targetFor(std::string& value) {
  return std::make_unique<TextTarget>(&value);
}

int64_t unixMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

std::string encodeState(const splitState& state) {
  std::string out;
  for (const StateField& field : kStateFields) {
    out += out.empty() ? "{\"" : ",\"";
    out += field.name;
    out += "\":";
    out += std::visit([&](auto member) { return valueText(state.*member); }, field.member);
  }
  return out + "}";
}

Result<> readState(std::string_view text, splitState& state) {
  // Owns the targets while members holds plain pointers to them. Growing the vector moves only the
  // owning pointers, so those stay valid, but it must outlive the decoding.
  std::vector<std::unique_ptr<JsonTarget>> targets;
  ObjectTarget::Members members;
  for (const StateField& field : kStateFields) {
    auto target = [&](auto member) { return targetFor(state.*member); };
    targets.push_back(std::visit(target, field.member));
    members.emplace_back(field.name, targets.back().get());
  }
  ObjectTarget root(std::move(members));
  return decodeJson(text, root);
}

// Takes the state by value, so the time stamp goes into the copy and the caller's state keeps its
// own.
void writeState(splitState state, const std::string& file) {
  state.At = unixMillis();
  (void)replaceFile(file, file + kTempSuffix, encodeState(state), 0644);
}
