/*
 * Describes a service's response, an exchange or an exception as JSON built of names, types, sizes
 * and counts. answerShape() parses the body under a depth limit and hands the result to shapeOf(),
 * which walks it recursively; exchangeShape() adds the header names, encoding and flags around
 * that. isPlainName() decides which keys, header names and encodings are written out, and what it
 * refuses is counted or noted as other. The operation and status are copied as they are.
 */
#include "platform/cloud/answer_shape.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/cloud/cloudkit_web_services_json.h"

namespace sonvella::cloud {

using nlohmann::json;

namespace {

constexpr size_t kKeysKept = 64;
constexpr size_t kEntriesLooked = 16;
constexpr size_t kShapesKept = 3;

// Names the schema and the protocol use; anything else may be a value used as a key.
bool isPlainName(const std::string& name, size_t longest) {
  if (name.empty() || name.size() > longest) return false;
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

json shapeOf(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      json shape = json::object();
      size_t others = 0;
      for (const auto& [key, member] : value.items()) {
        // json keeps its keys sorted, so the first 64 plain ones in that order stay, not the first
        // 64 sent.
        if (shape.size() < kKeysKept && isPlainName(key, 64)) shape[key] = shapeOf(member);
        else ++others;
      }
      if (others) shape["<other keys>"] = others;
      return shape;
    }
    case json::value_t::array: {
      json shape = json::array({"list(" + std::to_string(value.size()) + ")"});
      // The first element is the list's size, so `<=` lets in three shapes after it. Lengths are
      // part of a shape: ["ab", "cd", "xyz"] gives "list(3)", "string(2)", "string(3)".
      for (size_t i = 0; i < value.size() && i < kEntriesLooked && shape.size() <= kShapesKept; ++i) {
        json entry = shapeOf(value[i]);
        if (std::find(shape.begin() + 1, shape.end(), entry) == shape.end()) shape.push_back(std::move(entry));
      }
      return shape;
    }
    case json::value_t::string: return "string(" + std::to_string(value.get_ref<const std::string&>().size()) + ")";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::null: return "null";
    default: return "other";
  }
}

// Has no base class, so the handler for json::exception cannot take it for a syntax error.
struct TooDeep {};

const char* kindName(CloudErrorKind kind) {
  switch (kind) {
    case CloudErrorKind::unknownItem: return "unknownItem";
    case CloudErrorKind::zoneNotFound: return "zoneNotFound";
    case CloudErrorKind::conflict: return "conflict";
    case CloudErrorKind::throttled: return "throttled";
    case CloudErrorKind::serviceUnavailable: return "serviceUnavailable";
    case CloudErrorKind::authenticationRequired: return "authenticationRequired";
    case CloudErrorKind::webAccessNotAllowed: return "webAccessNotAllowed";
    case CloudErrorKind::accessDenied: return "accessDenied";
    case CloudErrorKind::quotaExceeded: return "quotaExceeded";
    case CloudErrorKind::networkFailure: return "networkFailure";
    case CloudErrorKind::invalidResponse: return "invalidResponse";
    case CloudErrorKind::configuration: return "configuration";
    case CloudErrorKind::notConfigured: return "notConfigured";
    case CloudErrorKind::internalError: return "internalError";
  }
  return "cloud";
}

}  // namespace

json answerShape(const std::string& body) {
  if (body.empty()) return "empty";
  try {
    // Checked while parsing, so that the recursion in shapeOf() is not entered for a body nested
    // beyond the limit.
    json parsed = json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kAnswerDepthLimit) throw TooDeep{};
      return true;
    });
    return shapeOf(parsed);
  } catch (const TooDeep&) {
    return "too deep";
  } catch (const json::exception&) {
    return "text(" + std::to_string(body.size()) + ")";
  }
}

json exchangeShape(const CloudKitWebServicesDatabase::Exchange& exchange) {
  json headers = json::array();
  size_t others = 0;
  for (const auto& name : exchange.headerNames) {
    if (isPlainName(name, 64)) headers.push_back(name);
    else ++others;
  }
  json shape = {{"operation", exchange.operation},
                {"status", exchange.status},
                {"headers", headers},
                {"tokenRotated", exchange.tokenRotated},
                {"bodyBytes", exchange.body.size()},
                {"body", answerShape(exchange.body)}};
  if (others) shape["otherHeaders"] = others;
  // The encoding's name is the protocol's, not the user's; anything odd is only noted.
  std::string encoding = exchange.contentEncoding;
  std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A combined value such as "gzip, br" holds a comma and a space and becomes "other".
  if (encoding.empty()) shape["contentEncoding"] = "none";
  else if (isPlainName(encoding, 16)) shape["contentEncoding"] = encoding;
  else shape["contentEncoding"] = "other";
  return shape;
}

json errorShape(const std::exception& error) {
  if (const auto* e = dynamic_cast<const CloudError*>(&error))
    return {{"kind", kindName(e->kind())}, {"retryAfterGiven", e->retryAfter().has_value()}};
  // A filesystem_error also lands here; its code is kept, while its message and paths are not
  // read.
  if (const auto* e = dynamic_cast<const std::system_error*>(&error))
    return {{"kind", "system"}, {"errno", e->code().value()}};
  return {{"kind", "other"}};
}

}  // namespace sonvella::cloud
