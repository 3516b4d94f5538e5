#include "foundation/json_writer.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace sonvella {

void appendJsonString(std::string& out, std::string_view s, bool escapeSlash) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/':
        if (escapeSlash) out += "\\/"; else out.push_back('/');
        break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const nlohmann::json& v, JsonStyle style, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += formatJsonDouble(v.get<double>()); break;
    case T::string: appendJsonString(out, v.get_ref<const std::string&>(), style.escapeSlash); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (style.pretty) newline(out, depth + 1);
        write(out, item, style, depth + 1);
      }
      if (style.pretty && !v.empty()) newline(out, depth);
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (style.pretty) newline(out, depth + 1);
        appendJsonString(out, key, style.escapeSlash);
        out += style.pretty ? " : " : ":";
        write(out, item, style, depth + 1);
      }
      if (style.pretty && !v.empty()) newline(out, depth);
      out.push_back('}');
      break;
    }
    case T::binary:
    case T::discarded:
      throw std::invalid_argument("JSON value cannot be encoded");
  }
}

}  // namespace

std::string formatJsonDouble(double value) {
  if (!std::isfinite(value)) throw std::domain_error("non-finite number cannot be encoded as JSON");
  char buf[400];
  double magnitude = std::fabs(value);
  std::to_chars_result r;
  if (magnitude == 0.0) {
    return std::signbit(value) ? "-0" : "0";
  } else if (magnitude >= 1e-4 && magnitude < 9007199254740992.0) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  }
  std::string text(buf, r.ptr);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string writeJson(const nlohmann::json& value, JsonStyle style) {
  std::string out;
  write(out, value, style, 0);
  return out;
}

}  // namespace sonvella
