#include "orvi-core/src/network/content_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "orvi-core/src/content.hpp"

namespace orvi::core {

namespace {

// Bytes read from a site file per system call: large enough to keep calls
// few, small enough that a chunk is still in cache when it is encoded.
constexpr std::size_t kReadChunk = 128 * 1024;

void refuse(ContentAnswer& answer, std::string_view body, std::string_view type, std::uint16_t status) {
    answer.status = status;
    answer.mime.clear();
    answer.file_size = 0;
    answer.encoded = encode(
        DirectMessageResponse{false, p2p::Bytes(body.begin(), body.end()), std::string(type), status});
}

void refuse_too_large(ContentAnswer& answer) {
    refuse(answer, "413 Payload Too Large", "text/plain", 413);
}

void refuse_not_found(ContentAnswer& answer) {
    refuse(answer, "<h1>404 - Not Found</h1>", "text/html", 404);
}

// Links followed on one path, as the kernel allows.
constexpr int kMaxLinks = 40;

// The components of a relative path, without empty and "." ones; just "."
// when nothing else is left, which names the directory the path starts in.
std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") out.emplace_back(part);
        pos = slash + 1;
    }
    if (out.empty()) out.emplace_back(".");
    return out;
}

// The target of the link `name` in `dir`; nothing when it is no link.
std::optional<std::string> read_link(int dir, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::string_view relative(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

base::UniqueFd open_site_dir(const std::filesystem::path& site_dir) {
    return base::UniqueFd(::open(site_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Set once openat2 turned out to be missing or refused, so it is not asked
// again for every file.
std::atomic<bool> no_openat2{false};

}  // namespace

base::UniqueFd open_in_site_by_walk(const std::filesystem::path& site_dir, std::string_view path) {
    base::UniqueFd root = open_site_dir(site_dir);
    if (!root) return {};
    std::vector<base::UniqueFd> below;  // the directories entered under the root, innermost last
    std::deque<std::string> left = components(relative(path));
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.front());
        left.pop_front();
        const bool last = left.empty();
        const int at = below.empty() ? root.get() : below.back().get();
        if (name == "..") {
            if (below.empty()) {
                errno = EXDEV;
                return {};
            }
            below.pop_back();
            if (last) left.emplace_back(".");
            continue;
        }
        if (name == "." && !last) continue;
        // O_NOFOLLOW: a link is never followed by the kernel, only below.
        const int flags = O_CLOEXEC | O_NOFOLLOW | (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY);
        base::UniqueFd fd(::openat(at, name.c_str(), flags));
        if (fd) {
            if (last) return fd;
            below.push_back(std::move(fd));
            continue;
        }
        // O_NOFOLLOW refuses a link with ELOOP as the last component and
        // with ENOTDIR on the way (as it does a file on the way).
        const int error = errno;
        const std::optional<std::string> target =
            error == ELOOP || error == ENOTDIR ? read_link(at, name) : std::nullopt;
        if (!target) {
            errno = error;
            return {};
        }
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return {};
        }
        if (target->starts_with('/')) {
            errno = EXDEV;
            return {};
        }
        std::deque<std::string> inner = components(*target);
        left.insert(left.begin(), inner.begin(), inner.end());
    }
    return {};
}

base::UniqueFd open_in_site(const std::filesystem::path& site_dir, std::string_view path) {
    if (no_openat2.load(std::memory_order_relaxed)) return open_in_site_by_walk(site_dir, path);
    base::UniqueFd root = open_site_dir(site_dir);
    if (!root) return {};
    std::string_view rest = relative(path);
    const std::string name = rest.empty() ? std::string(".") : std::string(rest);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how);
        if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
        // EAGAIN: a rename elsewhere in the tree ran during the lookup.
        if (errno == EAGAIN && attempt < 3) continue;
        if (errno == ENOSYS || errno == EPERM) break;
        return {};
    }
    no_openat2.store(true, std::memory_order_relaxed);
    return open_in_site_by_walk(site_dir, path);
}

ContentAnswer serve_content(const std::filesystem::path& site_dir, std::string_view requested_path) {
    ContentAnswer answer;
    std::string_view clean = requested_path;
    while (!clean.empty() && clean.front() == '/') clean.remove_prefix(1);
    answer.clean_path = clean.empty() ? "index.html" : std::string(clean);
    if (answer.clean_path.find("..") != std::string::npos) {
        refuse(answer, "403 Forbidden", "text/plain", 403);
        return answer;
    }
    // A NUL byte would cut the name short when the file is opened (so that
    // "index.html\0x" would read index.html): no file has such a name.
    const base::UniqueFd file = answer.clean_path.find('\0') != std::string::npos
                                    ? base::UniqueFd()
                                    : open_in_site(site_dir, answer.clean_path);
    if (!file) {
        refuse_not_found(answer);
        return answer;
    }
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse_not_found(answer);
        return answer;
    }
    // Every byte takes at least one on the wire: a file over the limit is
    // refused without being read.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxResponseBytes) {
        refuse_too_large(answer);
        return answer;
    }
    answer.mime = std::string(ContentResponse::mime_for_path(answer.clean_path));
    // What follows the payload: the content type and the status, with keys.
    const std::size_t tail = answer.mime.size() + 32;
    ResponseEncoder encoder(true, static_cast<std::size_t>(st.st_size));
    // One chunk buffer per thread, reused across requests.
    thread_local const std::unique_ptr<std::uint8_t[]> chunk =
        std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.get(), kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            refuse_not_found(answer);
            return answer;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        encoder.add_payload(p2p::BytesView(chunk.get(), static_cast<std::size_t>(n)));
        // Each payload byte of 24 or more takes two bytes on the wire, so a
        // file under the limit may still give an answer over it (and the
        // file may grow while it is read).
        if (encoder.size() + tail > kMaxResponseBytes) {
            refuse_too_large(answer);
            return answer;
        }
    }
    answer.status = 200;
    answer.file_size = total;
    answer.encoded = encoder.finish(answer.mime, 200);
    if (answer.encoded.size() > kMaxResponseBytes) refuse_too_large(answer);
    return answer;
}

}  // namespace orvi::core
