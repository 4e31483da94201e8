/*
 * Converts between JsonValue trees and JSON text on top of picojson. Writing is one recursive walk
 * that appends to a single string, with the indent argument carrying both the layout mode and the
 * current level. Reading hands picojson a parse context that spends a nesting budget on arrays and
 * objects and flags numbers that come out infinite. Failures travel differently in the two
 * directions: the writer throws, while the parser returns a message that is empty on success and
 * leaves the output null otherwise.
 */
#include "kelvo_core/reflect/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace SReflect {
namespace {

// Values written by the library follow the nesting of their types; values handed in by
// callers are refused beyond this depth instead of exhausting the stack.
constexpr int kMaxSerializeDepth = 10000;

void AppendString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw std::overflow_error("json: !finite");
  if (d == 0.0 && std::signbit(d)) {  // "-0" would read back as the integer 0
    out += "-0.0";
    return;
  }
  // std::to_chars gives the text of "%.f" and "%.17g" without the locale and several times faster.
  char buf[64];
  double integral;
  const bool plain = std::fabs(d) < 9007199254740992.0 && std::modf(d, &integral) == 0.0;
  // Whole numbers below 2^53 print without fraction or exponent, so 3.0 becomes 3. Others get 17
  // significant digits, enough to read back the same double: 0.1 becomes 0.10000000000000001.
  // Neither form comes near 64 characters, so end.ec needs no check.
  const std::to_chars_result end = plain ? std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 0)
                                         : std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 17);
  out.append(buf, end.ptr);
}

void NewLine(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * 2, ' ');
}

void Append(std::string& out, const JsonValue& v, int indent, int depth) {
  if (depth > kMaxSerializeDepth) throw std::runtime_error("JSON value nested too deeply");
  // A negative indent means compact output and is passed down as -1. From 0 up it is the level of
  // the line holding the opening bracket. Depth is counted apart from it because compact output
  // has no level to count.
  const bool pretty = indent >= 0;
  if (v.is<picojson::null>()) {
    out += "null";
  } else if (v.is<bool>()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is<int64_t>()) {
    // This test must stay ahead of the one for double: picojson's is<double> is also true for
    // integers, and large ones would lose digits there.
    out += std::to_string(v.get<int64_t>());
  } else if (v.is<double>()) {
    AppendNumber(out, v.get<double>());
  } else if (v.is<std::string>()) {
    AppendString(out, v.get<std::string>());
  } else if (v.is<JsonArray>()) {
    const JsonArray& a = v.get<JsonArray>();
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      if (pretty) NewLine(out, indent + 1);
      Append(out, a[i], pretty ? indent + 1 : -1, depth + 1);
    }
    // An empty array stays [] on one line in both layouts.
    if (pretty && !a.empty()) NewLine(out, indent);
    out += ']';
  } else {
    const JsonObject& o = v.get<JsonObject>();
    out += '{';
    bool first = true;
    for (const auto& [key, member] : o) {
      if (!first) out += ',';
      first = false;
      if (pretty) NewLine(out, indent + 1);
      AppendString(out, key);
      out += pretty ? ": " : ":";
      Append(out, member, pretty ? indent + 1 : -1, depth + 1);
    }
    if (pretty && !o.empty()) NewLine(out, indent);
    out += '}';
  }
}

}  // namespace

std::string SerializeJson(const JsonValue& value, bool prettify) {
  std::string out;
  Append(out, value, prettify ? 0 : -1, 0);
  if (prettify) out += '\n';
  return out;
}

namespace {

// picojson's own context limits the nesting of arrays but not of objects; this one limits
// both, so that no input can exhaust the stack. It also refuses numbers that overflow to
// infinity instead of throwing.
class BoundedParseContext : public picojson::default_parse_context {
 public:
  BoundedParseContext(JsonValue* out, size_t depths, bool* overflow)
      : picojson::default_parse_context(out, depths), _overflow(overflow) {}
  bool set_number(double f) {
    // picojson ignores this answer, so an overflow is also remembered for ParseJson.
    if (!std::isfinite(f)) {
      *_overflow = true;
      return false;
    }
    *out_ = JsonValue(f);
    return true;
  }
  bool parse_object_start() {
    // The budget counts the levels still allowed below this context. With 1 left, {} parses but an
    // object inside it is refused.
    if (depths_ == 0) return false;
    --depths_;
    *out_ = JsonValue(picojson::object_type, false);
    return true;
  }
  template <typename Iter>
  bool parse_array_item(picojson::input<Iter>& in, size_t) {
    JsonArray& a = out_->get<JsonArray>();
    // The element is parsed in place. The reference to it holds because this array does not grow
    // again until the nested parse returns.
    a.push_back(JsonValue());
    BoundedParseContext ctx(&a.back(), depths_, _overflow);
    return picojson::_parse(ctx, in);
  }
  template <typename Iter>
  bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
    JsonObject& o = out_->get<JsonObject>();
    // A repeated key reaches the same slot, so its last value wins. The child must be this class
    // too, or the object limit and the overflow flag would stop at the first level.
    BoundedParseContext ctx(&o[key], depths_, _overflow);
    return picojson::_parse(ctx, in);
  }

 private:
  bool* _overflow;
};

}  // namespace

std::string ParseJson(std::string_view text, JsonValue& out, bool allowTrailingText) {
  std::string error;
  const char* const first = text.data();
  const char* const last = text.data() + text.size();
  bool overflow = false;
  BoundedParseContext ctx(&out, kMaxParseDepth, &overflow);
  const char* end = picojson::_parse(ctx, first, last, &error);
  if (error.empty() && overflow) error = "number out of range";
  if (error.empty() && !allowTrailingText) {
    while (end != last && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end != last) error = "unexpected text after the JSON value";
  }
  // A failed parse can leave a half-built tree behind, so it is dropped here.
  if (!error.empty()) out = JsonValue();
  return error;
}

JsonValue MakeJsonNumber(double value) {
  if (!std::isfinite(value)) throw std::overflow_error("json: !finite");
  return JsonValue(value);
}

}  // namespace SReflect
