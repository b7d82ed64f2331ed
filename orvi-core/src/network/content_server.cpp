#include "orvi-core/src/network/content_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "orvi-core/src/content.hpp"

namespace orvi::core {

namespace {

DirectMessageResponse refusal(std::string_view body, std::string_view type, std::uint16_t status) {
    return DirectMessageResponse{false, p2p::Bytes(body.begin(), body.end()), std::string(type), status};
}

// The whole regular file at `path`, or nothing when it cannot be read or
// holds more than `limit` bytes (`too_large` tells which).
std::optional<p2p::Bytes> read_file(const std::filesystem::path& path, std::size_t limit, bool& too_large) {
    too_large = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        too_large = true;
        return std::nullopt;
    }
    p2p::Bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == data.size()) data.resize(done + 4096);  // the file may have grown
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (done > limit) {
            ::close(fd);
            too_large = true;
            return std::nullopt;
        }
    }
    ::close(fd);
    data.resize(done);
    return data;
}

}  // namespace

ContentAnswer serve_content(const std::filesystem::path& site_dir, std::string_view requested_path) {
    ContentAnswer answer;
    std::string_view clean = requested_path;
    while (!clean.empty() && clean.front() == '/') clean.remove_prefix(1);
    answer.clean_path = clean.empty() ? "index.html" : std::string(clean);
    if (answer.clean_path.find("..") != std::string::npos) {
        answer.response = refusal("403 Forbidden", "text/plain", 403);
        answer.encoded = encode(answer.response);
        return answer;
    }
    bool too_large = false;
    auto data = read_file(site_dir / answer.clean_path, kMaxResponseBytes, too_large);
    if (!data) {
        answer.response = too_large ? refusal("413 Payload Too Large", "text/plain", 413)
                                    : refusal("<h1>404 - Not Found</h1>", "text/html", 404);
        answer.encoded = encode(answer.response);
        return answer;
    }
    answer.mime = std::string(ContentResponse::mime_for_path(answer.clean_path));
    // Each payload byte of 24 or more takes two bytes on the wire, so a file
    // under the limit may still give an answer over it: counted before
    // anything is encoded (the map's keys and heads take well under 128);
    // counted only when the file could be over it at all.
    if (2 * data->size() + answer.mime.size() + 128 > kMaxResponseBytes &&
        encoded_vector_elements_size(*data) + answer.mime.size() + 128 > kMaxResponseBytes) {
        answer.mime.clear();
        answer.response = refusal("413 Payload Too Large", "text/plain", 413);
        answer.encoded = encode(answer.response);
        return answer;
    }
    answer.response = DirectMessageResponse{true, std::move(*data), answer.mime, 200};
    answer.encoded = encode(answer.response);
    if (answer.encoded.size() > kMaxResponseBytes) {
        answer.mime.clear();
        answer.response = refusal("413 Payload Too Large", "text/plain", 413);
        answer.encoded = encode(answer.response);
    }
    return answer;
}

}  // namespace orvi::core
