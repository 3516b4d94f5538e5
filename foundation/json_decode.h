#pragma once
// Strict decoding of records: a required key that is missing or has the wrong JSON type is a
// JsonDecodingError; unknown keys are ignored; an optional key that is absent or null is absent.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sonvella {

class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json_detail {
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsSet : std::false_type {};
template <class T> struct IsSet<std::set<T>> : std::true_type {};
}  // namespace json_detail

// Deepest nesting of arrays and objects accepted from any input. Far above what our files and
// requests use, far below what would exhaust the stack of code that walks a value recursively.
inline constexpr int kMaxJsonDepth = 64;

// Parses the whole buffer into one JSON value: malformed text, anything after the value (a NUL
// byte included) or nesting deeper than kMaxJsonDepth is a JsonDecodingError. A leading UTF-8
// byte-order mark is skipped.
nlohmann::json parseJson(std::string_view bytes);

// JsonDecodingError when arrays and objects nest deeper than kMaxJsonDepth or the buffer holds a
// NUL byte (which would end parsing early). Linear, no recursion; strings are skipped.
void checkJsonShape(std::string_view bytes);

const nlohmann::json& expectObject(const nlohmann::json& value, std::string_view what = "value");

// Converts one JSON value to T. Records provide `static T fromJson(const nlohmann::json&)`.
template <class T>
T decodeValue(const nlohmann::json& v, std::string_view key = "value") {
  auto fail = [&]() -> T { throw JsonDecodingError("wrong type for \"" + std::string(key) + "\""); };
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail();
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail();
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return fail();
    return v.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail();
        return static_cast<T>(u);
      }
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail();
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      // A float with an integral value (3.0) is accepted, as platform decoders do.
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= static_cast<double>(std::numeric_limits<T>::max()))
        return fail();
      return static_cast<T>(d);
    }
    return fail();
  } else if constexpr (json_detail::IsVector<T>::value) {
    if (!v.is_array()) return fail();
    T out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(decodeValue<typename T::value_type>(item, key));
    return out;
  } else if constexpr (json_detail::IsSet<T>::value) {
    if (!v.is_array()) return fail();
    T out;
    for (const auto& item : v) out.insert(decodeValue<typename T::value_type>(item, key));
    return out;
  } else {
    if (!v.is_object()) return fail();
    return T::fromJson(v);
  }
}

template <class T>
T required(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) throw JsonDecodingError("missing key \"" + std::string(key) + "\"");
  return decodeValue<T>(*it, key);
}

template <class T>
std::optional<T> optional(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return decodeValue<T>(*it, key);
}

// Encodes an optional field only when present.
template <class T>
void putOptional(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Encodes a vector of records that provide toJson().
template <class T>
nlohmann::json toJsonArray(const std::vector<T>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item.toJson());
  return array;
}

}  // namespace sonvella
