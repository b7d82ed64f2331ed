/*
 * Implements both sides of multistream-select over a ByteStream: append_message frames each
 * outgoing line and read_message parses each reply through a BufferedReader. The dialer side,
 * select_outbound, writes the header and first proposal together, then moves to the next proposal
 * on every "na" until the listener echoes one. It may also send early data and a half-close. The
 * listener side, select_inbound_impl, sends its header, checks the dialer's, and answers up to
 * kMaxProposals proposals with an echo or "na". Writes go straight to the stream while all reads
 * go through the caller's reader, so bytes behind the negotiation stay buffered there for the next
 * protocol.
 */
#include "p2p/multistream/multistream.hpp"

#include "p2p/core/varint.hpp"

namespace p2p::multistream {

void append_message(Bytes& out, std::string_view text) {
    // The length counts the trailing line feed, so "na" goes out as the varint 3 followed by
    // "na\n".
    varint::append(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

Task<base::Result<std::string>> read_message(BufferedReader& reader) {
    // kMaxMessage (1024) is the limit handed to the reader; any failure it reports, such as the
    // 2000-byte proposal in the tests, is wrapped with a multistream context.
    auto msg = co_await reader.read_length_prefixed(kMaxMessage);
    if (!msg) co_return msg.error().context("multistream-select: bad message");
    // An empty payload is rejected here too, before back() would be called on it.
    if (msg->empty() || msg->back() != '\n') {
        co_return base::Error("multistream-select: message without line feed");
    }
    // Only the final line feed is stripped: "abc\n" yields "abc", and inner line feeds stay.
    co_return std::string(as_chars(msg->first(msg->size() - 1)));
}

Task<base::Result<std::string>> select_outbound(ByteStream& stream, BufferedReader& reader,
                                                std::span<const std::string> protocols,
                                                BytesView early_data, bool then_close) {
    // With nothing to propose, protocols[0] below would not exist.
    if (protocols.empty()) co_return base::Error("multistream-select: no protocol to propose");
    // Early data only rides with a single proposal: after an "na" the
    // listener would read it as the next proposal.
    const bool early = protocols.size() == 1;
    Bytes out;
    append_message(out, kHeader);
    append_message(out, protocols[0]);
    if (early) out.insert(out.end(), early_data.begin(), early_data.end());
    if (auto w = co_await stream.write(out); !w) co_return std::move(w).error();
    // The half-close goes out here only when the early data already did; otherwise it waits until
    // the accepted proposal's data is written in the loop.
    if (early && then_close) {
        if (auto c = co_await stream.close_write(); !c) co_return std::move(c).error();
    }

    auto header = co_await read_message(reader);
    if (!header) co_return std::move(header).error();
    // The listener's header must match exactly; any other version string ends negotiation.
    if (*header != kHeader) co_return base::Error("multistream-select: unexpected header");

    // i is the proposal awaiting an answer; it advances only on "na".
    for (std::size_t i = 0;;) {
        auto answer = co_await read_message(reader);
        if (!answer) co_return std::move(answer).error();
        if (*answer == protocols[i]) {
            // With several proposals the early data was held back. For example, with {"/a/1",
            // "/b/1"} and "EARLY", "/a/1" gets "na", "/b/1" is echoed, and only then is "EARLY"
            // written.
            if (!early && !early_data.empty()) {
                if (auto w = co_await stream.write(early_data); !w) co_return std::move(w).error();
            }
            if (!early && then_close) {
                if (auto c = co_await stream.close_write(); !c) co_return std::move(c).error();
            }
            co_return std::move(*answer);
        }
        // Anything other than the echo or "na" is a protocol error.
        if (*answer != "na") co_return base::Error("multistream-select: unexpected answer");
        // Running past the last proposal means the remote refused every one.
        if (++i == protocols.size()) {
            co_return base::Error("multistream-select: protocol not supported by the remote");
        }
        // The buffer is reused, and later proposals go out without the header.
        out.clear();
        append_message(out, protocols[i]);
        if (auto w = co_await stream.write(out); !w) co_return std::move(w).error();
    }
}

// Listener body. The header is queued first; when it actually goes out depends on whether dialer
// bytes are already buffered.
Task<base::Result<std::string>> select_inbound_impl(
    ByteStream& stream, BufferedReader& reader,
    const std::function<bool(std::string_view)>& supported) {
    Bytes out;
    append_message(out, kHeader);
    // A dialer that pipelined its header and proposal gets our header and
    // answer in one write; one that waits for our header gets it at once.
    if (reader.buffered() == 0) {
        if (auto w = co_await stream.write(out); !w) co_return std::move(w).error();
        // Cleared so the header is not sent a second time in front of the first answer.
        out.clear();
    }
    auto header = co_await read_message(reader);
    if (!header) co_return std::move(header).error();
    if (*header != kHeader) co_return base::Error("multistream-select: unexpected header");

    // At most kMaxProposals (32) proposals are answered; the 40 "/nope" proposals in the tests run
    // into this limit and fail.
    for (int i = 0; i < kMaxProposals; ++i) {
        auto proposal = co_await read_message(reader);
        if (!proposal) co_return std::move(proposal).error();
        // "ls" is never accepted, whatever supported would say, and gets "na" like any unsupported
        // name.
        const bool accept = *proposal != "ls" && supported(*proposal);
        // On the first pass out may still hold the header, so the header and the answer share one
        // write.
        append_message(out, accept ? std::string_view(*proposal) : std::string_view("na"));
        if (auto w = co_await stream.write(out); !w) co_return std::move(w).error();
        out.clear();
        if (accept) co_return std::move(*proposal);
    }
    co_return base::Error("multistream-select: too many proposals");
}

}  // namespace p2p::multistream
