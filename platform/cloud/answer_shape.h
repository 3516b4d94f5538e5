#pragma once
// The shape of a service answer without any of its values, for a connection report that is sent
// to the team: key names, value types and lengths, list sizes. Titles, record names, account
// ids, tokens and addresses are values and never appear.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cloud/cloudkit_web_services_database.h"

namespace sonvella::cloud {

// An answer body's shape. Objects keep their key names (a key that is no plain field name, or
// beyond the first 64, is counted instead); strings become "string(<bytes>)", numbers "integer"
// or "number", booleans "boolean", null "null"; a list becomes ["list(<n>)", the distinct shapes
// of its first 16 entries, at most 3]. Text that is not JSON becomes "text(<bytes>)", nothing
// "empty". Nesting deeper than kAnswerDepthLimit is "too deep".
nlohmann::json answerShape(const std::string& body);

// One exchange of the Web Services client as the report keeps it: operation, status, header
// names, content encoding, whether the token rotated, body size and shape.
nlohmann::json exchangeShape(const CloudKitWebServicesDatabase::Exchange& exchange);

// What kind of failure `error` is, without its message (messages can quote the service's
// reason, paths or names): {"kind": …} with the cloud error's kind and whether a wait was asked.
nlohmann::json errorShape(const std::exception& error);

}  // namespace sonvella::cloud
