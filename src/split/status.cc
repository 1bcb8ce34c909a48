#include "split/status.h"

#include <chrono>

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

int64_t unixMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

std::string encodeState(const splitState& s) {
  return "{\"pid\":" + std::to_string(s.PID) + ",\"apps\":" + (s.Apps ? "true" : "false") +
         ",\"procs\":" + std::to_string(s.Procs) + ",\"addrs\":" + std::to_string(s.Addrs) +
         ",\"error\":" + jsonString(s.Error) + ",\"at\":" + std::to_string(s.At) + "}";
}

Result<> readState(std::string_view text, splitState& state) {
  IntegerTarget pid(state.PID), procs(state.Procs), addrs(state.Addrs), at(state.At);
  FlagTarget apps(state.Apps);
  TextTarget error(&state.Error);
  ObjectTarget root({{"pid", &pid},
                     {"apps", &apps},
                     {"procs", &procs},
                     {"addrs", &addrs},
                     {"error", &error},
                     {"at", &at}});
  return decodeJson(text, root);
}

void writeState(splitState state, const std::string& file) {
  state.At = unixMillis();
  (void)replaceFile(file, file + kTempSuffix, encodeState(state), 0644);
}
