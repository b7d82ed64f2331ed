// multistream-select 1.0: agreeing on the protocol of a connection or stream.
//
// Every message is a uvarint length, the text and a line feed. Both sides
// send "/multistream/1.0.0"; the dialer then proposes protocols one at a
// time and the listener echoes the one it accepts or answers "na".
//
//   dialer                         listener
//   header, proposal  ---------->
//                     <----------  header, proposal | "na"
//   (next proposal after "na")
//
// The dialer sends its header and first proposal in one write (and, for
// request-response, the request right behind them), saving round trips.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/stream.hpp"

namespace p2p::multistream {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::size_t kMaxMessage = 1024;
// Proposals a listener answers on one stream before giving up.
inline constexpr int kMaxProposals = 32;

// One message: uvarint(len + 1), text, "\n".
void append_message(Bytes& out, std::string_view text);

// Reads one message and returns its text without the line feed.
Task<base::Result<std::string>> read_message(BufferedReader& reader);

// Dialer side: proposes `protocols` in order; returns the accepted one.
// `early_data` is sent right behind a single proposal, before the answer
// arrives; with several proposals it follows the accepted one. With
// `then_close`, the stream is half-closed right behind the early data: a
// request that is all in the early data then costs the listener no wait
// for its end, and the dialer no closing frame after the answer.
Task<base::Result<std::string>> select_outbound(ByteStream& stream, BufferedReader& reader,
                                                std::span<const std::string> protocols,
                                                BytesView early_data = {}, bool then_close = false);

// Listener side: accepts the first proposal for which `supported` is true.
template <class Pred>
Task<base::Result<std::string>> select_inbound(ByteStream& stream, BufferedReader& reader,
                                               Pred supported);

// Out-of-line core of select_inbound.
Task<base::Result<std::string>> select_inbound_impl(
    ByteStream& stream, BufferedReader& reader,
    const std::function<bool(std::string_view)>& supported);

template <class Pred>
Task<base::Result<std::string>> select_inbound(ByteStream& stream, BufferedReader& reader,
                                               Pred supported) {
    std::function<bool(std::string_view)> f = std::move(supported);
    co_return co_await select_inbound_impl(stream, reader, f);
}

}  // namespace p2p::multistream
