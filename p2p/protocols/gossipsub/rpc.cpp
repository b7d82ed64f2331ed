/*
 * Converts GossipSub RPCs between the structs of rpc.hpp and protobuf bytes, and cuts a large RPC
 * into frames that each stay under a size limit. Encoding nests one pb::Writer per submessage and
 * writes optional fields only when present, in ascending field-number order. Decoding walks fields
 * with each_field and dispatches on field number to one decoder per submessage. Each decoder
 * checks wire types, counts and sizes before keeping a value, so the first violation fails the
 * whole RPC. Splitting encodes each subscription, message and control entry on its own and lets
 * Packer greedily group the pieces into frames, after long IHAVE and IWANT id lists have been cut.
 */
#include "p2p/protocols/gossipsub/rpc.hpp"

#include <string>
#include <utility>

#include "base/src/utf8.hpp"
#include "p2p/core/protobuf.hpp"
#include "p2p/core/varint.hpp"

namespace p2p::gossipsub {
namespace {

// RPC
constexpr std::uint32_t kSubscriptions = 1;
constexpr std::uint32_t kPublish = 2;
constexpr std::uint32_t kControl = 3;
// RPC.SubOpts
constexpr std::uint32_t kSubscribe = 1;
constexpr std::uint32_t kSubTopic = 2;
// Message
constexpr std::uint32_t kFrom = 1;
constexpr std::uint32_t kData = 2;
constexpr std::uint32_t kSeqno = 3;
constexpr std::uint32_t kTopic = 4;
constexpr std::uint32_t kSignature = 5;
constexpr std::uint32_t kKey = 6;
// ControlMessage
constexpr std::uint32_t kIHave = 1;
constexpr std::uint32_t kIWant = 2;
constexpr std::uint32_t kGraft = 3;
constexpr std::uint32_t kPrune = 4;
// ControlIHave, ControlGraft, ControlPrune: topic is field 1.
constexpr std::uint32_t kEntryTopic = 1;
constexpr std::uint32_t kIHaveIds = 2;
// IWANT has no topic, so its ids take field 1 rather than field 2 as in IHAVE.
constexpr std::uint32_t kIWantIds = 1;
constexpr std::uint32_t kPrunePeers = 2;
constexpr std::uint32_t kPruneBackoff = 3;
// PeerInfo
constexpr std::uint32_t kPeerInfoId = 1;
constexpr std::uint32_t kPeerInfoRecord = 2;

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// ---------------------------------------------------------------- encoding

void encode_message_fields(pb::Writer& w, const Message& m, bool with_signature) {
    // Fields go in ascending number order, so re-encoding a decoded canonical message gives the
    // same bytes; topic is written even when empty, since Message keeps it as a plain string and
    // the decoder requires the field.
    if (m.from) w.bytes_field(kFrom, *m.from);
    if (m.data) w.bytes_field(kData, *m.data);
    if (m.seqno) w.bytes_field(kSeqno, *m.seqno);
    w.string_field(kTopic, m.topic);
    // With false, signature and key are left out; signing_bytes relies on this so the signed bytes
    // cannot include the signature itself.
    if (with_signature) {
        if (m.signature) w.bytes_field(kSignature, *m.signature);
        if (m.key) w.bytes_field(kKey, *m.key);
    }
}

Bytes encode_sub(const SubOpts& s) {
    pb::Writer w;
    // Each optional field is written only when set, so a SubOpts with neither field encodes to
    // zero bytes and decodes back with both still empty.
    if (s.subscribe) w.bool_field(kSubscribe, *s.subscribe);
    if (s.topic) w.string_field(kSubTopic, *s.topic);
    return w.take();
}

Bytes encode_ihave(const ControlIHave& e) {
    pb::Writer w;
    if (e.topic) w.string_field(kEntryTopic, *e.topic);
    // Ids are written as repeated field 2 in list order, and the decoder appends them in that same
    // order.
    for (const auto& id : e.message_ids) w.bytes_field(kIHaveIds, id);
    return w.take();
}

Bytes encode_iwant(const ControlIWant& e) {
    pb::Writer w;
    for (const auto& id : e.message_ids) w.bytes_field(kIWantIds, id);
    return w.take();
}

Bytes encode_graft(const ControlGraft& e) {
    pb::Writer w;
    if (e.topic) w.string_field(kEntryTopic, *e.topic);
    return w.take();
}

Bytes encode_prune(const ControlPrune& e) {
    pb::Writer w;
    if (e.topic) w.string_field(kEntryTopic, *e.topic);
    for (const auto& p : e.peers) {
        pb::Writer pw;
        if (p.peer_id) pw.bytes_field(kPeerInfoId, *p.peer_id);
        if (p.signed_peer_record) pw.bytes_field(kPeerInfoRecord, *p.signed_peer_record);
        // Each PeerInfo is its own nested message, so an empty PeerInfo still takes one
        // zero-length field and survives a round trip as an entry.
        w.message_field(kPrunePeers, pw);
    }
    // Backoff is a varint; decode_prune rejects it in any other wire type.
    if (e.backoff) w.varint_field(kPruneBackoff, *e.backoff);
    return w.take();
}

Bytes encode_control(const ControlMessage& c) {
    pb::Writer w;
    // Entries are grouped by kind, all IHAVE before IWANT, GRAFT and PRUNE, however a received
    // message interleaved them.
    for (const auto& e : c.ihave) w.bytes_field(kIHave, encode_ihave(e));
    for (const auto& e : c.iwant) w.bytes_field(kIWant, encode_iwant(e));
    for (const auto& e : c.graft) w.bytes_field(kGraft, encode_graft(e));
    for (const auto& e : c.prune) w.bytes_field(kPrune, encode_prune(e));
    return w.take();
}

// ---------------------------------------------------------------- decoding

base::Error error(const std::string& what) { return base::Error("gossipsub rpc: " + what); }

// Returns success when the wire type matches, otherwise an error naming the field, so callers can
// chain it through GS_TRY.
base::Result<void> expect_type(const pb::Field& f, pb::WireType want, const char* name) {
    if (f.type == want) return {};
    return error(std::string(name) + " has the wrong wire type");
}

// Checks the wire type, then the length against limit (a payload exactly at limit passes), and
// only then copies out of the view, so an oversized field is never copied.
base::Result<Bytes> bounded_bytes(const pb::Field& f, std::size_t limit, const char* name) {
    if (auto ok = expect_type(f, pb::WireType::length_delimited, name); !ok) {
        return std::move(ok).error();
    }
    if (f.data.size() > limit) {
        return error(std::string(name) + " of " + std::to_string(f.data.size()) +
                     " bytes is over the limit of " + std::to_string(limit));
    }
    return Bytes(f.data.begin(), f.data.end());
}

// The byte bound is checked before the UTF-8 check; an empty topic is valid UTF-8 and accepted.
base::Result<std::string> topic_of(const pb::Field& f) {
    auto raw = bounded_bytes(f, kMaxTopicSize, "topic");
    if (!raw) return std::move(raw).error();
    std::string topic(raw->begin(), raw->end());
    if (!base::is_valid_utf8(topic)) return error("topic is not UTF-8");
    return topic;
}

// Calls `on_field` for each field of `bytes`; stops at the first error.
template <class F>
base::Result<void> each_field(BytesView bytes, F&& on_field) {
    pb::Reader reader(bytes);
    for (;;) {
        // next() yields an error for malformed input, an empty value at the end of the bytes
        // (which ends the walk with success), or the next field; reader errors are rewrapped with
        // the gossipsub prefix.
        auto next = reader.next();
        if (!next) return error(next.error().message());
        if (!*next) return {};
        // A callback's error is returned as is, so the first failing field ends the walk and no
        // later field is read.
        if (auto ok = on_field(**next); !ok) return ok;
    }
}

// Evaluates expr once and returns its error from the enclosing function or lambda; the do/while
// form lets it stand as the body of an unbraced if, as in decode_iwant.
#define GS_TRY(expr)                                 \
    do {                                             \
        if (auto r_ = (expr); !r_) return std::move(r_).error(); \
    } while (0)

base::Result<SubOpts> decode_sub(BytesView bytes) {
    SubOpts s;
    // Unknown fields are ignored, and a repeated field overwrites the earlier value.
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kSubscribe) {
            GS_TRY(expect_type(f, pb::WireType::varint, "subscribe"));
            // Any nonzero varint counts as true.
            s.subscribe = f.value != 0;
        } else if (f.number == kSubTopic) {
            auto t = topic_of(f);
            if (!t) return std::move(t).error();
            s.topic = std::move(*t);
        }
        return {};
    }));
    return s;
}

base::Result<Message> decode_message(BytesView bytes) {
    Message m;
    // Topic is a plain string, so presence is tracked apart from it: a message with an empty topic
    // field passes, one with no topic field fails.
    bool has_topic = false;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        // Every field is bounded by the frame it came in.
        switch (f.number) {
            case kFrom:
            case kData:
            case kSeqno:
            case kSignature:
            case kKey: {
                auto b = bounded_bytes(f, kMaxTransmitSize, "message field");
                if (!b) return std::move(b).error();
                // Every branch of the conditional is a std::optional<Bytes> lvalue, so slot is a
                // reference into m; the last branch covers kKey, the only case label left.
                auto& slot = f.number == kFrom    ? m.from
                             : f.number == kData  ? m.data
                             : f.number == kSeqno ? m.seqno
                             : f.number == kSignature ? m.signature
                                                      : m.key;
                slot = std::move(*b);
                return {};
            }
            case kTopic: {
                auto t = topic_of(f);
                if (!t) return std::move(t).error();
                m.topic = std::move(*t);
                has_topic = true;
                return {};
            }
            // Unknown field numbers are skipped without a wire-type check.
            default:
                return {};
        }
    }));
    if (!has_topic) return error("message without a topic");
    return m;
}

base::Result<void> add_id(std::vector<Bytes>& ids, const pb::Field& f) {
    // The count is checked before the id is read, so exactly kMaxIdsPerEntry ids are accepted and
    // the next one fails; an id of exactly kMaxMessageIdSize bytes still passes.
    if (ids.size() == kMaxIdsPerEntry) {
        return error("more than " + std::to_string(kMaxIdsPerEntry) + " message ids in one entry");
    }
    auto id = bounded_bytes(f, kMaxMessageIdSize, "message id");
    if (!id) return std::move(id).error();
    ids.push_back(std::move(*id));
    return {};
}

base::Result<ControlIHave> decode_ihave(BytesView bytes) {
    ControlIHave e;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kEntryTopic) {
            auto t = topic_of(f);
            if (!t) return std::move(t).error();
            e.topic = std::move(*t);
        } else if (f.number == kIHaveIds) {
            GS_TRY(add_id(e.message_ids, f));
        }
        return {};
    }));
    return e;
}

base::Result<ControlIWant> decode_iwant(BytesView bytes) {
    ControlIWant e;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kIWantIds) GS_TRY(add_id(e.message_ids, f));
        return {};
    }));
    return e;
}

base::Result<ControlGraft> decode_graft(BytesView bytes) {
    ControlGraft e;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kEntryTopic) {
            auto t = topic_of(f);
            if (!t) return std::move(t).error();
            e.topic = std::move(*t);
        }
        return {};
    }));
    return e;
}

base::Result<PeerInfo> decode_peer_info(BytesView bytes) {
    PeerInfo p;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kPeerInfoId) {
            // Each of the two PeerInfo fields has its own byte bound, and a repeat overwrites the
            // earlier value.
            auto b = bounded_bytes(f, kMaxPeerIdSize, "PX peer id");
            if (!b) return std::move(b).error();
            p.peer_id = std::move(*b);
        } else if (f.number == kPeerInfoRecord) {
            auto b = bounded_bytes(f, kMaxSignedPeerRecord, "PX peer record");
            if (!b) return std::move(b).error();
            p.signed_peer_record = std::move(*b);
        }
        return {};
    }));
    return p;
}

base::Result<ControlPrune> decode_prune(BytesView bytes) {
    ControlPrune e;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        if (f.number == kEntryTopic) {
            auto t = topic_of(f);
            if (!t) return std::move(t).error();
            e.topic = std::move(*t);
        } else if (f.number == kPrunePeers) {
            // The wire type is checked before the count and before descending, so a PX field that
            // is not length-delimited fails instead of being read as a nested message.
            GS_TRY(expect_type(f, pb::WireType::length_delimited, "PX peer"));
            // With kMaxPrunePeers (64) peers already held, the next one fails; exactly 64 is
            // accepted.
            if (e.peers.size() == kMaxPrunePeers) {
                return error("more than " + std::to_string(kMaxPrunePeers) + " PX peers");
            }
            auto p = decode_peer_info(f.data);
            if (!p) return std::move(p).error();
            e.peers.push_back(std::move(*p));
        } else if (f.number == kPruneBackoff) {
            GS_TRY(expect_type(f, pb::WireType::varint, "backoff"));
            // A repeated backoff keeps the last value.
            e.backoff = f.value;
        }
        return {};
    }));
    return e;
}

// c arrives holding the entries of any earlier control field of the same RPC, so entries() caps
// the RPC total, not each field: 1024 entries spread over two control fields pass, a 1025th fails.
base::Result<ControlMessage> decode_control(BytesView bytes, ControlMessage c) {
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        // Numbers outside 1 to 4, such as IDONTWANT's, are skipped before any wire-type check.
        if (f.number < kIHave || f.number > kPrune) return {};
        GS_TRY(expect_type(f, pb::WireType::length_delimited, "control entry"));
        // The cap is checked before decoding, so a rejected entry is never parsed.
        if (c.entries() == kMaxControlEntries) {
            return error("more than " + std::to_string(kMaxControlEntries) + " control entries");
        }
        switch (f.number) {
            case kIHave: {
                auto e = decode_ihave(f.data);
                if (!e) return std::move(e).error();
                c.ihave.push_back(std::move(*e));
                break;
            }
            case kIWant: {
                auto e = decode_iwant(f.data);
                if (!e) return std::move(e).error();
                c.iwant.push_back(std::move(*e));
                break;
            }
            case kGraft: {
                auto e = decode_graft(f.data);
                if (!e) return std::move(e).error();
                c.graft.push_back(std::move(*e));
                break;
            }
            // Only kPrune reaches default, since the range test above lets through just 1 to 4.
            default: {
                auto e = decode_prune(f.data);
                if (!e) return std::move(e).error();
                c.prune.push_back(std::move(*e));
                break;
            }
        }
        return {};
    }));
    return c;
}

// ---------------------------------------------------------------- splitting

std::size_t varint_size(std::uint64_t v) {
    // Each 7 bits of the value need one byte: 127 takes 1, 128 and 300 take 2, 16384 takes 3.
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Bytes a length-delimited field with a one-byte tag takes.
std::size_t field_size(std::size_t payload) { return 1 + varint_size(payload) + payload; }

// Builds frames from already encoded pieces, in field-number order inside
// each frame.
class Packer {
public:
    // max is the limit each frame's encoding must meet; pieces arrive already encoded, so their
    // sizes are exact.
    explicit Packer(std::size_t max) : max_(max) {}

    // field is kSubscriptions, kPublish or a kPack value; dropped may be null, and then a dropped
    // piece goes uncounted.
    void add(std::uint32_t field, Bytes piece, std::size_t* dropped) {
        // Every kPack value is at least kControl, so this splits control entries from top-level
        // pieces.
        const bool control = field >= kControl;
        // A frame also keeps to the counts a reader accepts.
        const bool full = control                     ? control_.size() >= kMaxControlEntries
                          : field == kSubscriptions ? subscriptions_ >= kMaxSubscriptions
                                                    : messages_ >= kMaxMessages;
        // A piece that would break a count cap or the size limit closes the current frame first;
        // if it still does not fit an empty frame it is too big for any frame and is dropped, the
        // earlier frame having already been flushed.
        if (full || !fits(field, piece.size())) {
            flush();
            if (!fits(field, piece.size())) {
                if (dropped) ++*dropped;
                return;
            }
        }
        if (control) {
            // control_size_ counts only the inner entries; the outer control field's header is
            // added by fits and written by flush.
            control_size_ += field_size(piece.size());
            // Maps the kPack value back to the number inside ControlMessage: kPackIHave (3)
            // becomes 1, kPackPrune (6) becomes 4.
            control_.push_back({field - kControl + kIHave, std::move(piece)});
        } else {
            top_size_ += field_size(piece.size());
            (field == kSubscriptions ? subscriptions_ : messages_) += 1;
            top_.push_back({field, std::move(piece)});
        }
    }

    void flush() {
        // An empty pending frame produces no output, so take() on a packer that received nothing
        // returns no frames.
        if (top_.empty() && control_.empty()) return;
        pb::Writer w;
        // Top-level pieces keep insertion order and the control message goes last as field 3,
        // which matches encode(Rpc) when pieces arrive in split_rpc's order.
        for (auto& [field, piece] : top_) w.bytes_field(field, piece);
        if (!control_.empty()) {
            pb::Writer c;
            for (auto& [field, piece] : control_) c.bytes_field(field, piece);
            w.message_field(kControl, c);
        }
        frames_.push_back(w.take());
        top_.clear();
        control_.clear();
        top_size_ = control_size_ = 0;
        subscriptions_ = messages_ = 0;
    }

    std::vector<Bytes> take() {
        flush();
        return std::move(frames_);
    }

private:
    // Projects the frame size with one more piece of n bytes; e.g. with max_ 100, 60 top bytes and
    // no control yet, a 30-byte control piece adds 32 inner bytes, its wrapper makes that 34, and
    // 60 + 34 = 94 fits.
    bool fits(std::uint32_t field, std::size_t n) const {
        std::size_t top = top_size_, ctrl = control_size_;
        if (field >= kControl) {
            ctrl += field_size(n);
        } else {
            top += field_size(n);
        }
        // The control wrapper is counted only once a control entry is pending, since flush omits
        // field 3 otherwise.
        const std::size_t total = top + (ctrl > 0 ? field_size(ctrl) : 0);
        return total <= max_;
    }

    std::size_t max_;
    // Each pending piece keeps its output field number: top-level numbers in top_, ControlMessage
    // numbers in control_.
    std::vector<std::pair<std::uint32_t, Bytes>> top_, control_;
    std::size_t top_size_ = 0, control_size_ = 0;
    // Per-frame counts mirroring decode_rpc's subscription and message caps; control entries are
    // counted by control_.size().
    std::size_t subscriptions_ = 0, messages_ = 0;
    std::vector<Bytes> frames_;
};

// Pseudo field numbers for the packer: control entries sit above kControl.
constexpr std::uint32_t kPackIHave = kControl + kIHave - 1;
// Each pseudo number is kControl plus the entry's offset from kIHave, giving 3, 4, 5 and 6.
constexpr std::uint32_t kPackIWant = kControl + kIWant - 1;
constexpr std::uint32_t kPackGraft = kControl + kGraft - 1;
constexpr std::uint32_t kPackPrune = kControl + kPrune - 1;

// Cuts an id list into entries whose encoding fits `room` bytes each.
template <class Entry, class Encode>
void add_id_entries(Packer& p, std::uint32_t field, Entry entry, Encode encode, std::size_t max,
                    std::size_t* dropped) {
    // If the whole entry plus a small margin fits a frame, it goes in unchanged; otherwise its ids
    // are spread over copies of the entry that keep its topic.
    Bytes whole = encode(entry);
    if (field_size(whole.size()) + 8 <= max) {
        p.add(field, std::move(whole), dropped);
        return;
    }
    // entry is a by-value copy, so moving its ids out leaves the caller's entry intact; base is
    // then the encoding with no ids, e.g. the topic field alone.
    std::vector<Bytes> ids = std::move(entry.message_ids);
    entry.message_ids.clear();
    const std::size_t base = encode(entry).size();
    std::size_t size = base;
    // Leaves room for the frame's own headers.
    const std::size_t limit = max > 32 ? max - 32 : 0;
    for (auto& id : ids) {
        const std::size_t add = field_size(id.size());
        // A new entry starts only when the current one already holds an id, so every emitted entry
        // has at least one even if that id alone is over limit; Packer then decides whether it
        // fits or is dropped.
        if (size + add > limit && !entry.message_ids.empty()) {
            p.add(field, encode(entry), dropped);
            entry.message_ids.clear();
            size = base;
        }
        size += add;
        entry.message_ids.push_back(std::move(id));
    }
    // Emits the last, partly filled entry.
    if (!entry.message_ids.empty()) p.add(field, encode(entry), dropped);
}

}  // namespace

// Includes signature and key when present; this is the form placed in an RPC's publish field.
Bytes encode(const Message& message) {
    pb::Writer w;
    encode_message_fields(w, message, true);
    return w.take();
}

// Encodes without signature and key, then puts kSignPrefix in front; w.bytes() reads the buffer
// without taking it.
Bytes signing_bytes(const Message& message) {
    pb::Writer w;
    encode_message_fields(w, message, false);
    Bytes out(kSignPrefix.begin(), kSignPrefix.end());
    const Bytes& body = w.bytes();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An RPC whose control is set but empty still writes an empty field 3, so the optional's presence
// survives decoding.
Bytes encode(const Rpc& rpc) {
    pb::Writer w;
    for (const auto& s : rpc.subscriptions) w.bytes_field(kSubscriptions, encode_sub(s));
    for (const auto& m : rpc.publish) w.bytes_field(kPublish, encode(m));
    if (rpc.control) w.bytes_field(kControl, encode_control(*rpc.control));
    return w.take();
}

base::Result<Rpc> decode_rpc(BytesView bytes) {
    // The size is checked before any parsing; a frame of exactly kMaxTransmitSize bytes is read.
    if (bytes.size() > kMaxTransmitSize) {
        return error("frame of " + std::to_string(bytes.size()) + " bytes is over the limit of " +
                     std::to_string(kMaxTransmitSize));
    }
    Rpc rpc;
    GS_TRY(each_field(bytes, [&](const pb::Field& f) -> base::Result<void> {
        switch (f.number) {
            case kSubscriptions: {
                GS_TRY(expect_type(f, pb::WireType::length_delimited, "subscription"));
                // Counts are checked before the item is decoded, so the cap can be reached exactly
                // and the next item fails the whole RPC.
                if (rpc.subscriptions.size() == kMaxSubscriptions) {
                    return error("more than " + std::to_string(kMaxSubscriptions) +
                                 " subscriptions");
                }
                auto s = decode_sub(f.data);
                if (!s) return std::move(s).error();
                rpc.subscriptions.push_back(std::move(*s));
                return {};
            }
            case kPublish: {
                GS_TRY(expect_type(f, pb::WireType::length_delimited, "message"));
                if (rpc.publish.size() == kMaxMessages) {
                    return error("more than " + std::to_string(kMaxMessages) + " messages");
                }
                auto m = decode_message(f.data);
                if (!m) return std::move(m).error();
                rpc.publish.push_back(std::move(*m));
                return {};
            }
            case kControl: {
                GS_TRY(expect_type(f, pb::WireType::length_delimited, "control"));
                // A repeated control field merges into the one before.
                auto c = decode_control(f.data, rpc.control.value_or(ControlMessage{}));
                if (!c) return std::move(c).error();
                rpc.control = std::move(*c);
                return {};
            }
            default:
                return {};
        }
    }));
    return rpc;
}

// Pieces are fed in encode(Rpc)'s order, so a small RPC whose control, if set, has entries comes
// out as one frame equal to encode(rpc), while an empty RPC yields no frames. GRAFT and PRUNE
// entries go whole, and one too large for a frame is dropped and counted.
std::vector<Bytes> split_rpc(const Rpc& rpc, std::size_t max_size, std::size_t* dropped) {
    Packer p(max_size);
    for (const auto& s : rpc.subscriptions) p.add(kSubscriptions, encode_sub(s), dropped);
    for (const auto& m : rpc.publish) p.add(kPublish, encode(m), dropped);
    if (rpc.control) {
        const auto& c = *rpc.control;
        for (const auto& e : c.ihave) add_id_entries(p, kPackIHave, e, encode_ihave, max_size, dropped);
        for (const auto& e : c.iwant) add_id_entries(p, kPackIWant, e, encode_iwant, max_size, dropped);
        for (const auto& e : c.graft) p.add(kPackGraft, encode_graft(e), dropped);
        for (const auto& e : c.prune) p.add(kPackPrune, encode_prune(e), dropped);
    }
    return p.take();
}

}  // namespace p2p::gossipsub
