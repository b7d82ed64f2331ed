// Base58 with the Bitcoin alphabet (base58btc), as used for peer IDs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/bytes.hpp"

namespace p2p::base58 {

std::string encode(BytesView data);
// Nothing when the text holds a character outside the alphabet.
std::optional<Bytes> decode(std::string_view text);

}  // namespace p2p::base58
