/*
 * Loads or creates the web interface's access token and lists the machine's own addresses and host
 * name for Host checks. load_or_create_access_token first asks read_token, which refuses files
 * whose type, owner, mode or content do not fit. On any refusal or absence it writes a fresh
 * random token through write_new_token, which creates a temporary file and renames it into place.
 * machine_host_names walks the interface list and then adds the host name, without duplicates. Fd
 * closes its descriptor on every return path.
 */
#include "orvi-node/src/web/public_access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "orvi-node/src/web/http_input.hpp"

namespace orvi::web {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenHexDigits = 2 * kTokenBytes;

auto logger() { return base::log::get("orvi_node::web"); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_token(std::string_view text) {
    // Only lower-case hex digits pass, so a file holding upper-case digits is treated as holding
    // no token and is replaced.
    return text.size() == kTokenHexDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The token kept in `path`, or why it may not be used (`why` stays empty
// when there is no file). Opened without
// following a symbolic link and without waiting on a pipe; checked on the
// open file, so what is checked is what is read.
std::optional<std::string> read_token(const std::filesystem::path& path, std::string& why) {
    // With O_NOFOLLOW the open fails when the last component is a symbolic link, and that error
    // becomes the reason. O_NONBLOCK keeps a FIFO at the path from blocking the open.
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        // A missing file leaves why empty, so the caller creates a token without a warning.
        if (errno != ENOENT) why = std::system_category().message(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        why = "another user owns it";
        return std::nullopt;
    }
    // These are the group and other permission bits: mode 0640 is refused, while 0600 and 0400
    // pass.
    if ((st.st_mode & 077) != 0) {
        why = "others may read or change it";
        return std::nullopt;
    }
    // Two bytes beyond the token let extra content show up. 64 digits and "\n" read as 65 bytes
    // and strip to 64, which passes. 64 digits and "\r\n" read as 66 bytes and leave 65 after
    // stripping, which fails is_token.
    std::array<char, kTokenHexDigits + 2> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file. Other errors end the loop with what was read, which then fails
        // is_token unless the token was complete.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string_view text(buf.data(), got);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (!is_token(text)) {
        why = "it holds no token";
        return std::nullopt;
    }
    return std::string(text);
}

// Writes a new token beside `path` and moves it into place: owner-only from
// its creation, and a symbolic link or another user's file at `path` is
// replaced, never written through.
base::Result<std::string> write_new_token(const std::filesystem::path& path) {
    // sodium_init returns 1 when already initialised, so only a negative value is an error.
    if (sodium_init() < 0) return base::Error("the random number source could not be opened");
    std::array<unsigned char, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, kTokenHexDigits + 1> hex{};
    // The extra byte holds the terminating NUL that sodium_bin2hex writes after the 64 digits.
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    std::string token(hex.data(), kTokenHexDigits);
    sodium_memzero(hex.data(), hex.size());

    std::filesystem::path fresh = path;
    fresh += ".new";
    ::unlink(fresh.c_str());
    Fd f{::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return base::Error::from_errno(errno);
    // The umask may have taken more than group and others' bits.
    if (::fchmod(f.fd, 0600) != 0) return base::Error::from_errno(errno);
    const std::string line = token + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Error::from_errno(errno);
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the name never points at a file without its
    // content.
    if (::fsync(f.fd) != 0) return base::Error::from_errno(errno);
    // The rename replaces whatever entry sits at the path, a symbolic link included, rather than
    // writing through it.
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it.
        const int err = errno;
        ::unlink(fresh.c_str());
        return base::Error::from_errno(err);
    }
    return token;
}

}  // namespace

base::Result<std::string> load_or_create_access_token(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kAccessTokenFile;
    std::string why;
    if (auto token = read_token(path, why)) return std::move(*token);
    if (!why.empty()) {
        logger()->warn("replacing the web access token {}: {}", base::debug_quoted(path.string()), why);
    }
    std::error_code ec;
    // Errors here are ignored; a directory that cannot be made shows up as the open failure in
    // write_new_token. An empty data_dir means the current directory.
    if (!data_dir.empty()) std::filesystem::create_directories(data_dir, ec);
    auto token = write_new_token(path);
    if (!token) {
        return std::move(token).error().context("Failed to write the web access token " +
                                                base::debug_quoted(path.string()));
    }
    return token;
}

std::vector<std::string> machine_host_names() {
    std::vector<std::string> out;
    // Empty and repeated names are skipped, and first-seen order is kept.
    auto add = [&out](std::string name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, only the host name is added.
    if (::getifaddrs(&list) != 0) list = nullptr;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
            if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) add(text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            // An IPv6 address is listed in brackets, as a Host header carries it, for example
            // "[2001:db8::1]".
            if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) add("[" + std::string(text) + "]");
        }
    }
    if (list != nullptr) ::freeifaddrs(list);
    std::array<char, 256> host{};
    // Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
    // terminated. The name is lowered to match host_name's lower-case output.
    if (::gethostname(host.data(), host.size() - 1) == 0) add(ascii_lower(host.data()));
    return out;
}

}  // namespace orvi::web
