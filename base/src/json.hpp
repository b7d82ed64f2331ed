// JSON reading that keeps every member of an object, duplicates included.
//
// Typed decoders of records received from peers must reject a field that
// appears twice, which a map-based DOM silently hides (the last one wins).
// parse_json_members keeps objects as ordered member lists, in input order,
// so a decoder sees each occurrence. Nesting is limited to 128 levels.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/src/result.hpp"

namespace base {

using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value (surrounding whitespace allowed, nothing else after
// it). Objects keep duplicate keys as separate members.
Result<OrderedJson> parse_json_members(std::string_view text);

}  // namespace base
