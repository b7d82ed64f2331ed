#include "orvi-core/src/network/direct_message.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/src/utf8.hpp"

namespace orvi::core {

std::string default_msg_type() {
    return "dm";
}

namespace {

// CBOR major types (the top three bits of an initial byte).
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kByteString = 2;
constexpr std::uint8_t kTextString = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kMap = 5;
constexpr std::uint8_t kTag = 6;
constexpr std::uint8_t kSimple = 7;

// Additional-information values with a fixed meaning.
constexpr std::uint8_t kFalse = 20;
constexpr std::uint8_t kTrue = 21;
constexpr std::uint8_t kOneByteSimple = 24;
constexpr std::uint8_t kIndefinite = 31;

// Word-at-a-time tests on eight bytes loaded little-endian, for the long
// runs of one-byte (below 24) or two-byte (0x18, byte) elements that byte
// vectors of site files consist of.
namespace words {
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = kOnes * 0x80;
constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
constexpr std::uint64_t kEvenPrefixes = 0x0018001800180018;  // 0x18 in every even byte

inline std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}
// Every byte is below 24: adding 104 sets no high bit of a byte below 128.
inline bool all_below_24(std::uint64_t v) {
    return (((v + kOnes * (128 - 24)) | v) & kHighBits) == 0;
}
// Some byte is below 24 (exact for the whole word).
inline bool any_below_24(std::uint64_t v) {
    return ((v - kOnes * 24) & ~v & kHighBits) != 0;
}
// Four bytes b0..b3 become 0x18 b0 0x18 b1 0x18 b2 0x18 b3.
inline std::uint64_t interleave_with_24(std::uint32_t four) {
    std::uint64_t x = four;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFF;
    x = (x | (x << 8)) & kEvenBytes;
    return (x << 8) | kEvenPrefixes;
}
// The reverse: the odd bytes of a word whose even bytes are all 0x18.
inline std::uint32_t odd_bytes(std::uint64_t v) {
    std::uint64_t x = (v >> 8) & kEvenBytes;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFF;
    x = (x | (x >> 16)) & 0xFFFFFFFF;
    return static_cast<std::uint32_t>(x);
}
}  // namespace words

#if defined(__SSE2__)
// The same tests sixteen bytes at a time with SSE2, part of every x86-64.
namespace lanes {
inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline bool all_below_24(__m128i v) {
    const __m128i max = _mm_set1_epi8(23);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, max), max)) == 0xFFFF;
}
inline bool none_below_24(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(24)), v)) == 0xFFFF;
}
// Eight two-byte elements: every even byte is 0x18.
inline bool all_pairs(__m128i v) {
    const __m128i even = _mm_and_si128(v, _mm_set1_epi16(0x00FF));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(even, _mm_set1_epi16(0x0018))) == 0xFFFF;
}
}  // namespace lanes
#endif

// ---------------------------------------------------------------- encoding

void put_head(p2p::Bytes& out, std::uint8_t major, std::uint64_t value) {
    const auto first = static_cast<std::uint8_t>(major << 5);
    int extra;  // bytes following the initial byte
    if (value < 24) {
        out.push_back(static_cast<std::uint8_t>(first | value));
        return;
    } else if (value <= 0xFF) {
        out.push_back(first | 24);
        extra = 1;
    } else if (value <= 0xFFFF) {
        out.push_back(first | 25);
        extra = 2;
    } else if (value <= 0xFFFFFFFF) {
        out.push_back(first | 26);
        extra = 4;
    } else {
        out.push_back(first | 27);
        extra = 8;
    }
    for (int i = extra - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

namespace {

std::uint8_t* put_vector_elements(std::uint8_t* w, const std::uint8_t* r, const std::uint8_t* end) {
    for (; r != end; ++r) {
        const std::uint8_t b = *r;
        if (b < 24) {
            *w++ = b;
        } else {
            *w++ = 24;
            *w++ = b;
        }
    }
    return w;
}

void put_text(p2p::Bytes& out, std::string_view text) {
    if (!base::is_valid_utf8(text)) {
        const std::string repaired = base::utf8_lossy(text);
        put_text(out, repaired);
        return;
    }
    put_head(out, kTextString, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Appends the elements of a byte vector: each a small unsigned integer, the
// byte itself below 24, else 0x18 and the byte. Written straight into the
// output (this is the hot path of serving site files), eight bytes at a
// time where they are all of one kind, in slices whose output room (two
// bytes per byte at most) is made and trimmed while it is in cache.
constexpr std::size_t kElementSlice = 32 * 1024;

void put_vector_elements(p2p::Bytes& out, p2p::BytesView bytes) {
    const std::uint8_t* r = bytes.data();
    const std::uint8_t* const all_end = r + bytes.size();
    while (r != all_end) {
        const std::uint8_t* const end = r + std::min<std::size_t>(kElementSlice, all_end - r);
        const std::size_t start = out.size();
        out.resize(start + 2 * static_cast<std::size_t>(end - r));
        std::uint8_t* w = out.data() + start;
        if constexpr (std::endian::native == std::endian::little) {
            while (end - r >= 8) {
#if defined(__SSE2__)
                if (end - r >= 16) {
                    const __m128i v16 = lanes::load(r);
                    if (lanes::all_below_24(v16)) {
                        const std::uint8_t* run = r;
                        do {
                            r += 16;
                        } while (end - r >= 16 && lanes::all_below_24(lanes::load(r)));
                        std::memcpy(w, run, static_cast<std::size_t>(r - run));
                        w += r - run;
                        continue;
                    }
                    if (lanes::none_below_24(v16)) {
                        const __m128i prefix = _mm_set1_epi8(24);
                        lanes::store(w, _mm_unpacklo_epi8(prefix, v16));
                        lanes::store(w + 16, _mm_unpackhi_epi8(prefix, v16));
                        w += 32;
                        r += 16;
                        continue;
                    }
                }
#endif
                const std::uint64_t v = words::load(r);
                if (words::all_below_24(v)) {
                    // A run of one-byte elements is the bytes themselves.
                    const std::uint8_t* run = r;
                    do {
                        r += 8;
                    } while (end - r >= 8 && words::all_below_24(words::load(r)));
                    std::memcpy(w, run, static_cast<std::size_t>(r - run));
                    w += r - run;
                    continue;
                } else if (!words::any_below_24(v)) {
                    words::store(w, words::interleave_with_24(static_cast<std::uint32_t>(v)));
                    words::store(w + 8, words::interleave_with_24(static_cast<std::uint32_t>(v >> 32)));
                    w += 16;
                } else {
                    w = put_vector_elements(w, r, r + 8);
                }
                r += 8;
            }
        }
        w = put_vector_elements(w, r, end);
        r = end;
        out.resize(static_cast<std::size_t>(w - out.data()));
    }
}

void put_byte_vector(p2p::Bytes& out, const p2p::Bytes& bytes) {
    put_head(out, kArray, bytes.size());
    put_vector_elements(out, bytes);
}

void put_int(p2p::Bytes& out, std::int64_t value) {
    if (value >= 0) {
        put_head(out, kUnsigned, static_cast<std::uint64_t>(value));
    } else {
        // Major type 1 carries -1 - value, which is the bitwise complement.
        put_head(out, kNegative, ~static_cast<std::uint64_t>(value));
    }
}

// An upper bound of the encoded size, so the output is allocated once.
std::size_t size_bound(std::size_t text_bytes, std::size_t vector_bytes, std::size_t fields) {
    // Each field costs at most a key (under 16 bytes with its head) and a
    // 9-byte value head; a byte takes at most two bytes; a repaired text may
    // triple in size (one byte becoming U+FFFD).
    return 1 + fields * (16 + 9) + 3 * text_bytes + 2 * vector_bytes;
}

// ---------------------------------------------------------------- decoding

constexpr int kMaxDepth = 64;  // containers and tags nested inside a skipped value

constexpr std::string_view kEndOfInput = "invalid CBOR: unexpected end of input";
constexpr std::string_view kUnexpectedBreak = "invalid CBOR: unexpected break";

// The initial byte of a data item and the argument that follows it.
struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;    // additional information, the low five bits
    std::uint64_t arg = 0;    // value, length, count, tag number or simple/float bits
    bool indefinite = false;  // info 31 on a string or container
    bool is_break() const { return major == kSimple && info == kIndefinite; }
};

// A cursor over untrusted input. Every read checks the remaining length
// first; the first failure is kept as the error and makes every caller
// return false up to the entry point.
class Decoder {
  public:
    explicit Decoder(p2p::BytesView in) : in_(in) {}

    const std::string& error() const { return error_; }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool fail_field(std::string_view what, std::string_view field, std::string_view detail) {
        return fail(std::string(what) + " for field `" + std::string(field) +
                    "`: " + std::string(detail));
    }

    std::size_t remaining() const { return in_.size() - pos_; }

    bool read_head(Head& h) {
        if (remaining() == 0) return fail(std::string(kEndOfInput));
        const std::uint8_t initial = in_[pos_++];
        h = Head{};
        h.major = initial >> 5;
        h.info = initial & 0x1F;
        if (h.info < 24) {
            h.arg = h.info;
            return true;
        }
        if (h.info <= 27) {
            const std::size_t n = std::size_t{1} << (h.info - 24);
            if (remaining() < n) return fail(std::string(kEndOfInput));
            for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
            return true;
        }
        if (h.info == kIndefinite) {
            if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) {
                return fail("invalid CBOR: indefinite length on an integer or tag");
            }
            h.indefinite = true;  // for major type 7 this is the break marker
            return true;
        }
        return fail("invalid CBOR: reserved additional information value");
    }

    // The text string whose head is `h`, definite or in definite chunks.
    // Each piece must be valid UTF-8 on its own, so a character never
    // straddles two chunks.
    bool read_text(const Head& h, std::string& out) {
        out.clear();
        if (!h.indefinite) return append_text_chunk(h.arg, out);
        for (;;) {
            Head chunk;
            if (!read_head(chunk)) return false;
            if (chunk.is_break()) return true;
            if (chunk.major != kTextString || chunk.indefinite) {
                return fail("invalid CBOR: bad chunk in an indefinite-length string");
            }
            if (!append_text_chunk(chunk.arg, out)) return false;
        }
    }

    // Skips one whole data item, `depth` being the nesting level it sits at.
    bool skip_item(int depth) {
        Head h;
        if (!read_head(h)) return false;
        if (h.is_break()) return fail(std::string(kUnexpectedBreak));
        return skip_rest(h, depth);
    }

    // Skips what follows the head `h`, which is not a break.
    bool skip_rest(const Head& h, int depth) {
        switch (h.major) {
            case kUnsigned:
            case kNegative:
                return true;
            case kByteString:
            case kTextString:
                return skip_string(h);
            case kArray:
            case kMap: {
                if (depth >= kMaxDepth) return fail("invalid CBOR: nesting too deep");
                const int per_entry = h.major == kMap ? 2 : 1;
                if (h.indefinite) {
                    for (;;) {
                        Head first;
                        if (!read_head(first)) return false;
                        if (first.is_break()) return true;
                        if (!skip_rest(first, depth + 1)) return false;
                        if (per_entry == 2 && !skip_item(depth + 1)) return false;
                    }
                }
                // Every item takes at least one byte: a count the input
                // cannot hold fails now instead of after a long walk.
                if (h.arg > remaining() / per_entry) return fail(std::string(kEndOfInput));
                for (std::uint64_t i = 0; i < h.arg * per_entry; ++i) {
                    if (!skip_item(depth + 1)) return false;
                }
                return true;
            }
            case kTag:
                if (depth >= kMaxDepth) return fail("invalid CBOR: nesting too deep");
                return skip_item(depth + 1);
            default:  // kSimple: the head already holds any float bits
                if (h.info == kOneByteSimple && h.arg < 32) {
                    return fail("invalid CBOR: malformed simple value");
                }
                return true;
        }
    }

    // Decodes the top-level map, which must fill the whole input. For each
    // known key, `on_field(index)` decodes its value; unknown keys (of any
    // type) are skipped with their values. `seen` gets one bit per field.
    template <std::size_t N, class OnField>
    bool read_record(const std::array<std::string_view, N>& names, unsigned& seen,
                     OnField&& on_field) {
        static_assert(N <= 32);
        Head map;
        if (!read_head(map)) return false;
        if (map.major != kMap) return fail("invalid CBOR: expected a map at the top level");
        if (!map.indefinite && map.arg > remaining() / 2) {
            return fail(std::string(kEndOfInput));
        }
        std::string key;
        for (std::uint64_t i = 0; map.indefinite || i < map.arg; ++i) {
            Head k;
            if (!read_head(k)) return false;
            if (k.is_break()) {
                if (map.indefinite) break;
                return fail(std::string(kUnexpectedBreak));
            }
            std::size_t field = N;
            if (k.major == kTextString) {
                if (!read_text(k, key)) return false;
                for (std::size_t f = 0; f < N; ++f) {
                    if (key == names[f]) field = f;
                }
            } else if (!skip_rest(k, 1)) {
                return false;
            }
            if (field == N) {
                if (!skip_item(1)) return false;
                continue;
            }
            if (seen & (1u << field)) {
                return fail("duplicate field `" + std::string(names[field]) + "`");
            }
            seen |= 1u << field;
            if (!on_field(field)) return false;
        }
        if (remaining() != 0) return fail("invalid CBOR: trailing bytes after the top-level map");
        return true;
    }

    bool read_text_field(std::string_view name, std::string& out) {
        Head h;
        if (!read_head(h)) return false;
        if (h.major != kTextString) {
            return fail_field("invalid type", name, "expected a text string");
        }
        return read_text(h, out);
    }

    // A byte vector: an array of unsigned integers from 0 to 255.
    bool read_byte_vector_field(std::string_view name, p2p::Bytes& out) {
        constexpr std::string_view kExpected = "expected an array of integers from 0 to 255";
        Head h;
        if (!read_head(h)) return false;
        if (h.major != kArray) return fail_field("invalid type", name, kExpected);
        out.clear();
        if (!h.indefinite) {
            if (h.arg > remaining()) return fail(std::string(kEndOfInput));
            out.resize(static_cast<std::size_t>(h.arg));
            std::uint8_t* w = out.data();
            std::size_t left = out.size();
            while (left > 0) {
                if constexpr (std::endian::native == std::endian::little) {
#if defined(__SSE2__)
                    // Sixteen elements at once, of one byte or of two.
                    if (left >= 16 && remaining() >= 16) {
                        const __m128i a = lanes::load(in_.data() + pos_);
                        if (lanes::all_below_24(a)) {
                            lanes::store(w, a);
                            w += 16;
                            pos_ += 16;
                            left -= 16;
                            continue;
                        }
                        if (remaining() >= 32 && lanes::all_pairs(a)) {
                            const __m128i b = lanes::load(in_.data() + pos_ + 16);
                            if (lanes::all_pairs(b)) {
                                lanes::store(w, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
                                w += 16;
                                pos_ += 32;
                                left -= 16;
                                continue;
                            }
                        }
                    }
#endif
                    // Eight one-byte elements, or four two-byte ones, at once.
                    if (left >= 4 && remaining() >= 8) {
                        const std::uint64_t v = words::load(in_.data() + pos_);
                        if (left >= 8 && words::all_below_24(v)) {
                            std::memcpy(w, in_.data() + pos_, 8);
                            w += 8;
                            pos_ += 8;
                            left -= 8;
                            continue;
                        }
                        if ((v & words::kEvenBytes) == words::kEvenPrefixes) {
                            const std::uint32_t four = words::odd_bytes(v);
                            std::memcpy(w, &four, 4);
                            w += 4;
                            pos_ += 8;
                            left -= 4;
                            continue;
                        }
                    }
                }
                if (!read_byte_element(name, kExpected, *w, false)) return false;
                ++w;
                --left;
            }
            return true;
        }
        for (;;) {
            std::uint8_t b = 0;
            bool ended = false;
            if (!read_byte_element(name, kExpected, b, true, &ended)) return false;
            if (ended) return true;
            out.push_back(b);
        }
    }

    // One element of a byte vector: an unsigned integer 0..255 in any of its
    // encodings (the shortest forms first). A break ends an indefinite array
    // (`ended`) and is an error in a definite one.
    bool read_byte_element(std::string_view name, std::string_view expected, std::uint8_t& out,
                           bool indefinite, bool* ended = nullptr) {
        if (pos_ < in_.size()) {
            const std::uint8_t c = in_[pos_];
            if (c < 24) {
                out = c;
                ++pos_;
                return true;
            }
            if (c == 24 && remaining() >= 2) {
                out = in_[pos_ + 1];
                pos_ += 2;
                return true;
            }
        }
        Head e;
        if (!read_head(e)) return false;
        if (e.is_break()) {
            if (indefinite) {
                *ended = true;
                return true;
            }
            return fail(std::string(kUnexpectedBreak));
        }
        if (e.major != kUnsigned) return fail_field("invalid type", name, expected);
        if (e.arg > 0xFF) {
            return fail_field("invalid value", name,
                              "element " + std::to_string(e.arg) + " is out of range 0..255");
        }
        out = static_cast<std::uint8_t>(e.arg);
        return true;
    }

    bool read_int64_field(std::string_view name, std::int64_t& out) {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        Head h;
        if (!read_head(h)) return false;
        if (h.major == kUnsigned) {
            if (h.arg > kMax) return fail_field("invalid value", name, "out of range for i64");
            out = static_cast<std::int64_t>(h.arg);
            return true;
        }
        if (h.major == kNegative) {
            if (h.arg > kMax) return fail_field("invalid value", name, "out of range for i64");
            out = -1 - static_cast<std::int64_t>(h.arg);
            return true;
        }
        return fail_field("invalid type", name, "expected an integer");
    }

    bool read_uint16_field(std::string_view name, std::uint16_t& out) {
        Head h;
        if (!read_head(h)) return false;
        if (h.major != kUnsigned)
            return fail_field("invalid type", name, "expected an unsigned integer");
        if (h.arg > 0xFFFF) {
            return fail_field("invalid value", name,
                              std::to_string(h.arg) + " is out of range for u16");
        }
        out = static_cast<std::uint16_t>(h.arg);
        return true;
    }

    bool read_bool_field(std::string_view name, bool& out) {
        Head h;
        if (!read_head(h)) return false;
        if (h.major != kSimple || (h.info != kFalse && h.info != kTrue)) {
            return fail_field("invalid type", name, "expected a boolean");
        }
        out = h.info == kTrue;
        return true;
    }

  private:
    bool append_text_chunk(std::uint64_t length, std::string& out) {
        if (length > remaining()) return fail(std::string(kEndOfInput));
        const auto text = p2p::as_chars(in_.subspan(pos_, static_cast<std::size_t>(length)));
        if (!base::is_valid_utf8(text)) return fail("invalid CBOR: text string is not valid UTF-8");
        out.append(text);
        pos_ += text.size();
        return true;
    }

    bool skip_string(const Head& h) {
        if (!h.indefinite) return skip_chunk(h);
        for (;;) {
            Head chunk;
            if (!read_head(chunk)) return false;
            if (chunk.is_break()) return true;
            if (chunk.major != h.major || chunk.indefinite) {
                return fail("invalid CBOR: bad chunk in an indefinite-length string");
            }
            if (!skip_chunk(chunk)) return false;
        }
    }

    bool skip_chunk(const Head& h) {
        if (h.arg > remaining()) return fail(std::string(kEndOfInput));
        const auto chunk = in_.subspan(pos_, static_cast<std::size_t>(h.arg));
        if (h.major == kTextString && !base::is_valid_utf8(p2p::as_chars(chunk))) {
            return fail("invalid CBOR: text string is not valid UTF-8");
        }
        pos_ += chunk.size();
        return true;
    }

    p2p::BytesView in_;
    std::size_t pos_ = 0;
    std::string error_;
};

template <std::size_t N>
std::string missing_field(const std::array<std::string_view, N>& names, unsigned seen,
                          unsigned required) {
    for (std::size_t f = 0; f < N; ++f) {
        if ((required & (1u << f)) && !(seen & (1u << f))) {
            return "missing field `" + std::string(names[f]) + "`";
        }
    }
    return {};
}

}  // namespace

p2p::Bytes encode(const DirectMessage& message) {
    p2p::Bytes out;
    out.reserve(size_bound(message.from.size() + message.msg_type.size(),
                           message.payload.size() + message.signature.size(), 5));
    put_head(out, kMap, 5);
    put_text(out, "from");
    put_text(out, message.from);
    put_text(out, "payload");
    put_byte_vector(out, message.payload);
    put_text(out, "timestamp");
    put_int(out, message.timestamp);
    put_text(out, "signature");
    put_byte_vector(out, message.signature);
    put_text(out, "msg_type");
    put_text(out, message.msg_type);
    return out;
}

ResponseEncoder::ResponseEncoder(bool accepted, std::size_t payload_size) : declared_(payload_size) {
    // Room for all of it, unless the answer could not be delivered anyway
    // (with the slack a slice of elements needs); pages never written are
    // never touched.
    out_.reserve(std::min(size_bound(0, payload_size, 4), kMaxResponseBytes + 2 * kElementSlice + 256));
    put_head(out_, kMap, 4);
    put_text(out_, "accepted");
    out_.push_back(static_cast<std::uint8_t>(kSimple << 5 | (accepted ? kTrue : kFalse)));
    put_text(out_, "payload");
    head_at_ = out_.size();
    put_head(out_, kArray, payload_size);
}

void ResponseEncoder::add_payload(p2p::BytesView piece) {
    put_vector_elements(out_, piece);
    added_ += piece.size();
}

p2p::Bytes ResponseEncoder::finish(std::string_view content_type, std::uint16_t status) {
    if (added_ != declared_) {
        // The head announced another length (a file that changed while it
        // was read): rewrite it, shifting the elements if its size differs.
        p2p::Bytes head;
        put_head(head, kArray, declared_);
        const std::size_t old_len = head.size();
        head.clear();
        put_head(head, kArray, added_);
        if (head.size() > old_len) {
            out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(head_at_ + old_len),
                        head.size() - old_len, 0);
        } else if (head.size() < old_len) {
            out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(head_at_ + head.size()),
                       out_.begin() + static_cast<std::ptrdiff_t>(head_at_ + old_len));
        }
        std::memcpy(out_.data() + head_at_, head.data(), head.size());
        declared_ = added_;
    }
    put_text(out_, "content_type");
    put_text(out_, content_type);
    put_text(out_, "status");
    put_head(out_, kUnsigned, status);
    return std::move(out_);
}

p2p::Bytes encode(const DirectMessageResponse& response) {
    ResponseEncoder e(response.accepted, response.payload.size());
    e.add_payload(response.payload);
    return e.finish(response.content_type, response.status);
}

base::Result<DirectMessage> decode_direct_message(p2p::BytesView in) {
    static constexpr std::array<std::string_view, 5> kNames = {"from", "payload", "timestamp",
                                                               "signature", "msg_type"};
    DirectMessage m;
    Decoder d(in);
    unsigned seen = 0;
    const bool ok = d.read_record(kNames, seen, [&](std::size_t field) {
        switch (field) {
            case 0:
                return d.read_text_field(kNames[0], m.from);
            case 1:
                return d.read_byte_vector_field(kNames[1], m.payload);
            case 2:
                return d.read_int64_field(kNames[2], m.timestamp);
            case 3:
                return d.read_byte_vector_field(kNames[3], m.signature);
            default:
                return d.read_text_field(kNames[4], m.msg_type);
        }
    });
    if (!ok) return base::Error(d.error());
    // msg_type is optional: the default member value stays when absent.
    if (auto missing = missing_field(kNames, seen, 0b01111); !missing.empty()) {
        return base::Error(std::move(missing));
    }
    return m;
}

base::Result<DirectMessageResponse> decode_direct_message_response(p2p::BytesView in) {
    static constexpr std::array<std::string_view, 4> kNames = {"accepted", "payload",
                                                               "content_type", "status"};
    DirectMessageResponse r;
    Decoder d(in);
    unsigned seen = 0;
    const bool ok = d.read_record(kNames, seen, [&](std::size_t field) {
        switch (field) {
            case 0:
                return d.read_bool_field(kNames[0], r.accepted);
            case 1:
                return d.read_byte_vector_field(kNames[1], r.payload);
            case 2:
                return d.read_text_field(kNames[2], r.content_type);
            default:
                return d.read_uint16_field(kNames[3], r.status);
        }
    });
    if (!ok) return base::Error(d.error());
    if (auto missing = missing_field(kNames, seen, 0b1111); !missing.empty()) {
        return base::Error(std::move(missing));
    }
    return r;
}

}  // namespace orvi::core
