#include "orvi-core/src/network/content_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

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
    const int fd = answer.clean_path.find('\0') != std::string::npos
                       ? -1
                       : ::open((site_dir / answer.clean_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        refuse_not_found(answer);
        return answer;
    }
    FileCloser closer{fd};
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
