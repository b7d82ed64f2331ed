/*
 * Decodes and encodes DNS messages for mDNS. The Reader walks a packet with one cursor and checks
 * every length against the bytes left before reading. Names follow compression pointers only
 * backwards, and only PTR, TXT, A and AAAA record data is parsed. The Writer appends big-endian
 * fields, remembers where each name suffix was written so later repeats become pointers, and
 * patches each record's length after its data. Both sides handle sections in wire order:
 * questions, answers, authorities, additionals.
 */
#include "p2p/discovery/mdns/dns_message.hpp"

#include <map>

namespace p2p::mdns {

namespace {

// Bytes of a record after its name: type, class, TTL, data length.
constexpr std::size_t kRecordFixed = 10;
// Bytes of a question after its name: type, class.
constexpr std::size_t kQuestionFixed = 4;
// The id, the flags and four section counts, each 16 bits.
constexpr std::size_t kHeaderSize = 12;
// Compression pointers can only reach offsets below 0x4000.
constexpr std::size_t kMaxPointerTarget = 0x3fff;

// Only A to Z change, so bytes outside ASCII compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The cursor pos_ never passes the packet's end, so checks of the form size() - pos_ cannot wrap.
// limits_ is a reference and must outlive the Reader. txt_strings_ counts TXT strings kept across
// the whole message, not per record.
class Reader {
public:
    Reader(BytesView packet, const DecodeLimits& limits) : p_(packet), limits_(limits) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return p_.size(); }

    base::Result<std::uint16_t> u16() {
        if (p_.size() - pos_ < 2) return truncated("a 16-bit field");
        // Big-endian: the bytes 0x12 0x34 give 0x1234.
        const auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }

    base::Result<std::uint32_t> u32() {
        if (p_.size() - pos_ < 4) return truncated("a 32-bit field");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | p_[pos_ + i];
        pos_ += 4;
        return v;
    }

    // A name at the current position; the position moves past its bytes
    // (up to and including the first compression pointer).
    base::Result<std::string> name() { return name_at(pos_); }

    // A name starting at `at`, which moves past the name's own bytes.
    base::Result<std::string> name_at(std::size_t& at) {
        std::string out;
        std::size_t p = at;
        // Every pointer must lead before the start of the stretch of labels
        // that contains it, so each jump goes strictly backwards and reading
        // always ends; the jump and length limits bound the work further.
        std::size_t segment_start = p;
        std::size_t jumps = 0;
        std::size_t wire_length = 1;  // the terminating zero
        bool jumped = false;
        for (;;) {
            if (p >= p_.size()) return truncated("a name");
            const std::uint8_t len = p_[p];
            // A length byte with both top bits set is a pointer whose low 14 bits are an offset.
            // For example, 0xc0 0x0c points to offset 12, the first byte after the header.
            if ((len & 0xc0) == 0xc0) {
                if (p + 1 >= p_.size()) return truncated("a compression pointer");
                const std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | p_[p + 1];
                // For example, a name whose labels start at 30 may only point below 30. After
                // jumping to 12, the next pointer must point below 12.
                if (target >= segment_start) {
                    return base::Error("DNS name: compression pointer at offset " + std::to_string(p) +
                                       " does not point backwards");
                }
                if (++jumps > limits_.max_pointer_jumps) {
                    return base::Error("DNS name: more than " + std::to_string(limits_.max_pointer_jumps) +
                                       " compression pointers");
                }
                // Only the first pointer sets the caller's position, two bytes past it. Labels
                // reached by jumping lie elsewhere in the packet.
                if (!jumped) at = p + 2;
                jumped = true;
                p = target;
                segment_start = target;
                continue;
            }
            // The 0x40 and 0x80 label types are refused.
            if ((len & 0xc0) != 0) return base::Error("DNS name: unknown label type");
            if (len == 0) {
                // A lone zero byte is the root name "" and advances the position by one.
                if (!jumped) at = p + 1;
                return out;
            }
            wire_length += 1 + len;
            // Labels reached through pointers count too, so a compressed name is also held to 255
            // bytes.
            if (wire_length > max_name_wire_length) return base::Error("DNS name: longer than 255 bytes");
            if (p_.size() - (p + 1) < len) return truncated("a label");
            if (!out.empty()) out.push_back('.');
            for (std::size_t i = 0; i < len; ++i) {
                const char c = static_cast<char>(p_[p + 1 + i]);
                // The escape lets Writer::split restore the label: the label a.b reads as a\.b.
                if (c == '.' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            p += 1 + len;
        }
    }

    base::Result<DnsQuestion> question() {
        DnsQuestion q;
        auto name = this->name();
        if (!name) return std::move(name).error();
        q.name = std::move(*name);
        auto type = u16();
        if (!type) return std::move(type).error();
        auto klass = u16();
        if (!klass) return std::move(klass).error();
        q.type = *type;
        // For example, class 0x8001 gives klass 1 with unicast_response true.
        q.klass = *klass & 0x7fff;
        q.unicast_response = (*klass & 0x8000) != 0;
        return q;
    }

    base::Result<DnsRecord> record() {
        DnsRecord r;
        auto name = this->name();
        if (!name) return std::move(name).error();
        r.name = std::move(*name);
        // With ten bytes known to be present, each of the four Results below holds a value.
        if (p_.size() - pos_ < kRecordFixed) return truncated("a record header");
        const std::uint16_t type = *u16();
        const std::uint16_t klass = *u16();
        const std::uint32_t ttl = *u32();
        const std::uint16_t length = *u16();
        r.type = type;
        r.klass = klass & 0x7fff;
        r.cache_flush = (klass & 0x8000) != 0;
        // RFC 2181 8: a TTL with the top bit set is treated as zero.
        r.ttl = (ttl & 0x80000000u) ? 0 : ttl;
        // After this check, end lies within the packet.
        if (p_.size() - pos_ < length) return truncated("record data");
        const std::size_t start = pos_;
        const std::size_t end = pos_ + length;
        switch (type) {
            case rr_type::ptr: {
                // The target may point outside the record data to earlier names. at then stops at
                // its first pointer, so at must equal end for the data to hold nothing else.
                std::size_t at = start;
                auto target = name_at(at);
                if (!target) return std::move(target).error().context("PTR record");
                if (at != end) return base::Error("PTR record: the name does not fill the record data");
                r.target = std::move(*target);
                break;
            }
            case rr_type::txt: {
                std::size_t at = start;
                // Each string is a length byte and that many bytes. For example, 03 'a' 'b' 'c' 00
                // gives "abc" and "".
                while (at < end) {
                    const std::size_t n = p_[at];
                    if (end - (at + 1) < n) return base::Error("TXT record: string runs past the record data");
                    // Strings past the cap are still walked and bounds-checked but not kept.
                    if (txt_strings_ < limits_.max_txt_strings) {
                        r.strings.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), n);
                        ++txt_strings_;
                    }
                    at += 1 + n;
                }
                break;
            }
            case rr_type::a:
            case rr_type::aaaa: {
                // Any other length is an error, not a truncation.
                const std::size_t want = type == rr_type::a ? 4 : 16;
                if (length != want) {
                    return base::Error((type == rr_type::a ? "A" : "AAAA") + std::string(" record of ") +
                                       std::to_string(length) + " bytes");
                }
                r.address.assign(p_.begin() + static_cast<std::ptrdiff_t>(start),
                                 p_.begin() + static_cast<std::ptrdiff_t>(end));
                break;
            }
            // Other types, such as SRV, leave target, strings and address empty.
            default:
                break;
        }
        // The next record starts right after this record's data, however much of it the switch
        // read.
        pos_ = end;
        return r;
    }

private:
    base::Error truncated(const char* what) const {
        return base::Error(std::string("DNS message truncated in ") + what);
    }

    BytesView p_;
    const DecodeLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t txt_strings_ = 0;
};

// Lives for one encode_message call, so suffixes_ holds offsets within one message only.
class Writer {
public:
    Bytes out;

    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        // 4500 (0x1194) is written as 00 00 11 94.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }

    base::Result<void> name(std::string_view text) {
        auto labels = split(text);
        if (!labels) return std::move(labels).error();
        // For example, "_p2p._udp.local" costs 5 + 5 + 6 + 1 = 17 bytes.
        std::size_t wire_length = 1;
        for (const auto& l : *labels) wire_length += 1 + l.size();
        if (wire_length > max_name_wire_length) {
            return base::Error("DNS name longer than 255 bytes: " + std::string(text));
        }
        // Written at offset 12, "_p2p._udp.local" records its suffixes at 12, 17 and 22. A later
        // "_udp.local" then finds 17 at i = 0 and becomes the pointer 0xc011.
        for (std::size_t i = 0; i < labels->size(); ++i) {
            // The rest of the name from label i, as its wire bytes: the key
            // under which an earlier copy can be found.
            std::string suffix;
            for (std::size_t j = i; j < labels->size(); ++j) {
                suffix.push_back(static_cast<char>((*labels)[j].size()));
                suffix += (*labels)[j];
            }
            if (auto it = suffixes_.find(suffix); it != suffixes_.end()) {
                u16(static_cast<std::uint16_t>(0xc000 | it->second));
                // A pointer ends a name, so no terminating zero follows it.
                return {};
            }
            // Offsets above 0x3fff do not fit a pointer's 14 bits, so they are not recorded.
            // emplace keeps the earliest offset for a suffix.
            if (out.size() <= kMaxPointerTarget) suffixes_.emplace(std::move(suffix), out.size());
            const std::string& label = (*labels)[i];
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        out.push_back(0);
        return {};
    }

    base::Result<void> question(const DnsQuestion& q) {
        if (auto r = name(q.name); !r) return r;
        u16(q.type);
        u16(static_cast<std::uint16_t>((q.klass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
        return {};
    }

    base::Result<void> record(const DnsRecord& r) {
        if (auto n = name(r.name); !n) return n;
        u16(r.type);
        u16(static_cast<std::uint16_t>((r.klass & 0x7fff) | (r.cache_flush ? 0x8000 : 0)));
        u32(r.ttl);
        // A placeholder, because a compressed PTR target makes the data length unknown until it is
        // written.
        const std::size_t length_at = out.size();
        u16(0);
        const std::size_t start = out.size();
        switch (r.type) {
            case rr_type::ptr:
                if (auto n = name(r.target); !n) return n;
                break;
            case rr_type::txt:
                for (const auto& s : r.strings) {
                    if (s.size() > 255) return base::Error("TXT string longer than 255 bytes");
                    out.push_back(static_cast<std::uint8_t>(s.size()));
                    out.insert(out.end(), s.begin(), s.end());
                }
                // A TXT record holds at least one string (RFC 6763 6.1).
                if (r.strings.empty()) out.push_back(0);
                break;
            case rr_type::a:
            case rr_type::aaaa:
                if (r.address.size() != (r.type == rr_type::a ? 4u : 16u)) {
                    return base::Error("address of the wrong size for its record type");
                }
                out.insert(out.end(), r.address.begin(), r.address.end());
                break;
            // Other types get empty data, length 0.
            default:
                break;
        }
        const std::size_t length = out.size() - start;
        // The two placeholder bytes are overwritten big-endian.
        if (length > 0xffff) return base::Error("record data longer than 65,535 bytes");
        out[length_at] = static_cast<std::uint8_t>(length >> 8);
        out[length_at + 1] = static_cast<std::uint8_t>(length);
        return {};
    }

private:
    // A backslash takes the next character literally, and '.' ends a label. "a\.b.local" gives
    // ["a.b", "local"]. Empty text gives no labels, which name() writes as a single zero byte.
    static base::Result<std::vector<std::string>> split(std::string_view text) {
        std::vector<std::string> labels;
        if (text.empty()) return labels;
        std::string label;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\') {
                if (++i == text.size()) return base::Error("DNS name ends in a lone '\\'");
                label.push_back(text[i]);
            } else if (c == '.') {
                if (label.empty()) return base::Error("DNS name with an empty label: " + std::string(text));
                labels.push_back(std::move(label));
                label.clear();
            } else {
                label.push_back(c);
            }
            // Checked after each character, so the error comes as soon as a label reaches 64
            // bytes.
            if (label.size() > max_label_length) {
                return base::Error("DNS label longer than 63 bytes in " + std::string(text));
            }
        }
        // A trailing dot, or the text ".", leaves an empty last label.
        if (label.empty()) return base::Error("DNS name with an empty label: " + std::string(text));
        labels.push_back(std::move(label));
        return labels;
    }

    std::map<std::string, std::size_t> suffixes_;
};

// Errors gain context naming the section and index, for example "DNS answer record 2".
base::Result<void> read_records(Reader& r, std::size_t count, std::vector<DnsRecord>& into,
                                const char* section) {
    for (std::size_t i = 0; i < count; ++i) {
        auto rec = r.record();
        if (!rec) return std::move(rec).error().context(std::string("DNS ") + section + " record " +
                                                        std::to_string(i));
        into.push_back(std::move(*rec));
    }
    return {};
}

}  // namespace

// Compares the escaped text, so "\." in one name matches only "\." in the other.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

base::Result<DnsMessage> decode_message(BytesView packet, const DecodeLimits& limits) {
    if (packet.size() < kHeaderSize) return base::Error("DNS message truncated in the header");
    Reader r(packet, limits);
    DnsMessage m;
    // The header size was checked, so each of these six reads holds a value.
    m.id = *r.u16();
    m.flags = *r.u16();
    const std::size_t questions = *r.u16();
    const std::size_t answers = *r.u16();
    const std::size_t authorities = *r.u16();
    const std::size_t additionals = *r.u16();
    if (questions > limits.max_questions) {
        return base::Error("DNS message with " + std::to_string(questions) + " questions");
    }
    // Three 16-bit counts sum to at most 196,605.
    const std::size_t records = answers + authorities + additionals;
    if (records > limits.max_records) {
        return base::Error("DNS message with " + std::to_string(records) + " records");
    }
    // Each entry needs at least a one-byte name and its fixed fields, so a
    // count the packet cannot hold is refused before anything is read.
    const std::size_t least = questions * (1 + kQuestionFixed) + records * (1 + kRecordFixed);
    // For example, 2 questions and 3 records need 2 * 5 + 3 * 11 = 43 bytes after the header.
    if (least > packet.size() - kHeaderSize) {
        return base::Error("DNS message truncated: its counts need at least " + std::to_string(least) +
                           " more bytes");
    }
    // Each section starts where the previous one ended, so the order matters.
    for (std::size_t i = 0; i < questions; ++i) {
        auto q = r.question();
        if (!q) return std::move(q).error().context("DNS question " + std::to_string(i));
        m.questions.push_back(std::move(*q));
    }
    if (auto e = read_records(r, answers, m.answers, "answer"); !e) return std::move(e).error();
    if (auto e = read_records(r, authorities, m.authorities, "authority"); !e) return std::move(e).error();
    if (auto e = read_records(r, additionals, m.additionals, "additional"); !e) return std::move(e).error();
    return m;
}

base::Result<Bytes> encode_message(const DnsMessage& m) {
    // The header stores each count in 16 bits.
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        if (n > 0xffff) return base::Error("DNS message section with more than 65,535 entries");
    }
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (auto e = w.question(q); !e) return std::move(e).error();
    }
    // One Writer serves every section, so names in later records can point at earlier ones. A
    // failure part-way returns an error and no bytes.
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& rec : *section) {
            if (auto e = w.record(rec); !e) return std::move(e).error();
        }
    }
    return std::move(w.out);
}

}  // namespace p2p::mdns
