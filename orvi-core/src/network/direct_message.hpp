// The direct-message records and their CBOR wire codec.
//
// Every direct exchange between two nodes is one DirectMessage request
// answered by one DirectMessageResponse, each sent as a CBOR map (RFC 8949)
// whose text keys are the field names in declaration order. Byte vectors go
// on the wire as arrays of small unsigned integers, one per byte, and every
// head takes its shortest form.
//
// The decoder takes bytes straight from a peer: it accepts any key order,
// skips unknown keys with whatever value they carry, and answers any
// malformed input with an error value. It never reads past its input, never
// allocates more than the input could hold, and bounds its nesting depth.
// The functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace orvi::core {

// Protocol identifier negotiated on each request stream.
inline constexpr std::string_view kDirectMessageProtocol = "/orvi/dm/1.0.0";
// A request body is read up to this many bytes; a longer one fails to decode.
inline constexpr std::size_t kMaxRequestBytes = 1048576;
// A response body is read up to this many bytes; a longer one fails to decode.
inline constexpr std::size_t kMaxResponseBytes = 10485760;

// The message type a request carries when its map has no "msg_type" key.
std::string default_msg_type();

// A request sent to one peer.
struct DirectMessage {
    std::string from;          // the sender's peer ID in base58, informational only
    p2p::Bytes payload;        // meaning depends on msg_type
    std::int64_t timestamp{};  // Unix time in whole seconds, UTC
    p2p::Bytes signature;      // always sent empty
    std::string msg_type = default_msg_type();  // "dm", "content_request", ...

    bool operator==(const DirectMessage&) const = default;
};

// The answer to a DirectMessage.
struct DirectMessageResponse {
    bool accepted{};
    p2p::Bytes payload;
    std::string content_type;  // MIME type of payload; empty for an acknowledgement
    std::uint16_t status{};    // 200, 403 or 404

    bool operator==(const DirectMessageResponse&) const = default;
};

// The canonical CBOR encoding. A text field that is not valid UTF-8 is sent
// with each ill-formed sequence replaced by U+FFFD, so that every encoding
// this node produces is one a peer can decode.
p2p::Bytes encode(const DirectMessage& message);
p2p::Bytes encode(const DirectMessageResponse& response);

// Encodes a DirectMessageResponse whose payload comes in pieces, such as a
// file read in chunks, so that the payload is never held whole: each piece
// is encoded as it is added. encode(const DirectMessageResponse&) is this
// with the whole payload as one piece.
class ResponseEncoder {
  public:
    // `payload_size` is the length the payload's array head announces;
    // finish() corrects the head if the pieces add up to another length.
    ResponseEncoder(bool accepted, std::size_t payload_size);
    void add_payload(p2p::BytesView piece);
    // Bytes encoded so far.
    std::size_t size() const { return out_.size(); }
    // Appends the remaining fields and hands out the encoding.
    p2p::Bytes finish(std::string_view content_type, std::uint16_t status);

  private:
    p2p::Bytes out_;
    std::size_t head_at_;   // where the payload's array head starts
    std::size_t declared_;  // the length that head announces
    std::size_t added_ = 0;
};

// Decodes exactly one CBOR map filling the whole of `in`.
base::Result<DirectMessage> decode_direct_message(p2p::BytesView in);
base::Result<DirectMessageResponse> decode_direct_message_response(p2p::BytesView in);

}  // namespace orvi::core
