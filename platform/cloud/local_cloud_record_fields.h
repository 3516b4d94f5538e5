#pragma once
// The embedded cloud's record fields, stored as one blob per record: a format byte, the field
// count, then per field a kind byte, the key and the value, each length-prefixed (LEB128); an
// asset's value is its digest and its size. The count makes a blob cut short at a field boundary
// detectable. Blobs of the first format (no count) are still read.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

std::string encodeRecordFields(const std::map<std::string, CloudFieldValue>& fields);

// Only the `desiredKeys` fields (every field when empty). An empty blob is a record without
// fields (a deletion keeps one). Any other blob that does not decode to the end is
// invalidResponse ("a stored record is damaged").
std::map<std::string, CloudFieldValue> decodeRecordFields(std::string_view blob,
                                                          const std::vector<std::string>& desiredKeys);

}  // namespace sonvella::cloud
