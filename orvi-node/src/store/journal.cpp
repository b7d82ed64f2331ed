/*
 * Reads and writes the journal file. encode frames each StoredMessage as a little-endian record:
 * the body length, a CRC-32 of the body, then the body. append adds the record with one write() on
 * an O_APPEND descriptor. read_all parses records in order and stops at the first one that is
 * short, too long, fails its checksum or does not decode. size_ counts the bytes the journal
 * believes are in the file: it starts from fstat at open, grows only by whole records, and drops
 * to zero on clear. cut_ is set by append and reset by clear.
 */
#include "orvi-node/src/store/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace orvi::store {
namespace {

// A record's body is never near this; a larger length is damage.
constexpr std::uint32_t kMaxBody = 16u << 20;

// Built at compile time: entry i is byte value i run through eight shift steps, xoring the
// constant whenever a 1 bit falls off the low end. This lets crc32 handle one byte per lookup.
constexpr std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// CRC-32 (IEEE), as zlib computes it.
std::uint32_t crc32(std::string_view bytes) {
    static constexpr auto table = crc_table();
    // Starting from all ones and inverting at the end gives zlib's values. It also means an empty
    // body checks as 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Least significant byte first, so 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Going through uint64_t writes a negative value as its two's-complement bytes (-1 as eight 0xFF),
// and Reader::i64 turns them back into the same number.
void put_i64(std::string& out, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}
// A length prefix, not a terminator, so strings may hold NUL bytes.
void put_str(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// Consumes a view from its front and does not own the bytes, which must outlive it. A failed read
// returns nullopt or false, and the caller stops reading there.
class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    std::optional<std::uint32_t> u32() {
        if (in_.size() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t{static_cast<unsigned char>(in_[i])} << (8 * i);
        in_.remove_prefix(4);
        return v;
    }
    std::optional<std::int64_t> i64() {
        if (in_.size() < 8) return std::nullopt;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
        in_.remove_prefix(8);
        return static_cast<std::int64_t>(v);
    }
    bool str(std::string& out) {
        auto n = u32();
        if (!n || in_.size() < *n) return false;
        out.assign(in_.substr(0, *n));
        in_.remove_prefix(*n);
        return true;
    }
    // Returns fewer than n bytes when fewer are left; read_all checks left() before calling it.
    std::string_view take(std::size_t n) {
        auto v = in_.substr(0, n);
        in_.remove_prefix(v.size());
        return v;
    }
    std::size_t left() const { return in_.size(); }

  private:
    std::string_view in_;
};

// Reads fields in exactly the order encode writes them. A short field, bytes left over, an unknown
// kind or a state outside Delivery's range rejects the whole body.
std::optional<StoredMessage> decode_body(std::string_view body) {
    Reader r(body);
    StoredMessage m;
    std::optional<std::int64_t> kind, outgoing, time_ms, state, attempts;
    // Short-circuiting stops at the first field that fails, so later optionals may stay empty.
    // They are only dereferenced after this test passes.
    if (!r.str(m.id) || !(kind = r.i64()) || !r.str(m.conversation) || !(outgoing = r.i64()) ||
        !r.str(m.peer) || !r.str(m.peer_name) || !r.str(m.room) || !r.str(m.text) ||
        !(time_ms = r.i64()) || !(state = r.i64()) || !(attempts = r.i64()) || r.left() != 0) {
        return std::nullopt;
    }
    if (*kind != static_cast<std::int64_t>(Kind::direct) &&
        *kind != static_cast<std::int64_t>(Kind::room)) {
        return std::nullopt;
    }
    // Delivery's values run from 0 to sent (4) without gaps, so a range test is enough.
    if (*state < 0 || *state > static_cast<std::int64_t>(Delivery::sent)) return std::nullopt;
    m.kind = static_cast<Kind>(*kind);
    m.outgoing = *outgoing != 0;
    m.time_ms = *time_ms;
    m.state = static_cast<Delivery>(*state);
    m.attempts = static_cast<int>(*attempts);
    return m;
}

// Reads errno at once, so it must be called straight after the failing call.
base::Error io_error(std::string_view what, const std::filesystem::path& file) {
    return base::Error::from_errno(errno).context(
        fmt::format("{} the journal {}", what, file.string()));
}

}  // namespace

// With every string empty, the body is 6 length prefixes of 4 bytes plus 5 integers of 8 bytes, 64
// bytes, and the record is 72.
std::string Journal::encode(const StoredMessage& m) {
    std::string body;
    body.reserve(96 + m.id.size() + m.conversation.size() + m.peer.size() + m.peer_name.size() +
                 m.room.size() + m.text.size());
    put_str(body, m.id);
    put_i64(body, static_cast<std::int64_t>(m.kind));
    put_str(body, m.conversation);
    put_i64(body, m.outgoing ? 1 : 0);
    put_str(body, m.peer);
    put_str(body, m.peer_name);
    put_str(body, m.room);
    put_str(body, m.text);
    put_i64(body, m.time_ms);
    put_i64(body, static_cast<std::int64_t>(m.state));
    put_i64(body, m.attempts);
    std::string record;
    record.reserve(8 + body.size());
    put_u32(record, static_cast<std::uint32_t>(body.size()));
    put_u32(record, crc32(body));
    record += body;
    return record;
}

// O_APPEND makes every write land at the end of the file. O_NOFOLLOW makes a symlink at the path
// fail to open instead of being followed. 0600 applies only when the file is created.
base::Result<Journal> Journal::open(const std::filesystem::path& file) {
    base::UniqueFd fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return io_error("Cannot open", file);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("Cannot read", file);
    if (!S_ISREG(st.st_mode))
        return base::Error(fmt::format("The journal {} is not a regular file", file.string()));
    // It holds messages: owner-only, like the database.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
        return io_error("Cannot restrict the permissions of", file);
    }
    return Journal(std::move(fd), file, static_cast<std::uint64_t>(st.st_size));
}

// Reads size_ bytes with pread at explicit offsets. It retries on EINTR and on short reads, and
// stops early at end of file, keeping what it got.
base::Result<Journal::Contents> Journal::read_all() const {
    std::string bytes(size_, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n =
            ::pread(fd_.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error("Cannot read", file_);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    Contents out;
    Reader r(bytes);
    while (r.left() > 0) {
        const std::size_t before = r.left();
        auto length = r.u32();
        auto check = r.u32();
        // ignored_bytes is everything from the start of the failing record to the end. For one
        // whole 72-byte record followed by 5 stray bytes, the result is 1 message and 5 ignored
        // bytes.
        if (!length || !check || *length > kMaxBody || r.left() < *length) {
            out.ignored_bytes = before;
            break;
        }
        const std::string_view body = r.take(*length);
        std::optional<StoredMessage> m;
        // A body is decoded only when its checksum matches.
        if (crc32(body) == *check) m = decode_body(body);
        if (!m) {
            out.ignored_bytes = before;
            break;
        }
        out.messages.push_back(std::move(*m));
    }
    return out;
}

base::Result<void> Journal::append(const StoredMessage& message) {
    // A cut record is still in the file, so nothing more is appended until clear().
    if (cut_)
        return base::Error(fmt::format("The journal {} ends in a cut record", file_.string()));
    const std::string record = encode(message);
    ssize_t n;
    do {
        n = ::write(fd_.get(), record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    // Only a complete write counts, and size_ grows by exactly one record.
    if (n == static_cast<ssize_t>(record.size())) {
        size_ += record.size();
        return {};
    }
    auto error = n < 0 ? io_error("Cannot write to", file_)
                       : base::Error(fmt::format("Cannot write to the journal {}: the disk is full",
                                                 file_.string()));
    // A cut record would hide every later one from the next start.
    if (n > 0 && ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) cut_ = true;
    return error;
}

// With O_APPEND, the next write after truncation starts at offset 0.
base::Result<void> Journal::clear() {
    if (::ftruncate(fd_.get(), 0) != 0) return io_error("Cannot empty", file_);
    size_ = 0;
    cut_ = false;
    return {};
}

}  // namespace orvi::store
