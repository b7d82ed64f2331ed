/*
 * Creates a node's site directory and writes a built-in HTML page into it as index.html unless
 * some entry already has that name. default_page() builds the page by placing the name into three
 * fixed HTML pieces, once in the title and once in the heading. init_site() calls it only after
 * the directory exists and no index.html is there, then writes it with plain POSIX calls.
 */
#include "orvi-core/src/site/site_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/config.hpp"

namespace orvi::core {

namespace {

constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>)";

constexpr std::string_view kPageStyle = R"(.orvi</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', system-ui, sans-serif; background: #0d1117; color: #e6edf3; display: flex; justify-content: center; align-items: center; min-height: 100vh; text-align: center; }
.container { max-width: 600px; padding: 40px; }
h1 { font-size: 48px; margin-bottom: 16px; }
h1 span { color: #00d4aa; }
p { color: #7d8590; font-size: 18px; line-height: 1.6; margin-bottom: 24px; }
.badge { display: inline-block; background: #1c2333; border: 1px solid #30363d; border-radius: 20px; padding: 8px 16px; font-size: 14px; color: #00d4aa; }
</style>
</head>
<body>
<div class="container">
<h1><span>)";

constexpr std::string_view kPageTail = R"(</span>.orvi</h1>
<p>This page is served entirely peer-to-peer on the ORVI network. No servers. No DNS. No HTTP. Just cryptographic identity and a decentralized hash table.</p>
<div class="badge">Hosted on Halvane</div>
</div>
</body>
</html>
)";


}  // namespace

std::string SiteManager::default_page(std::string_view name) {
    std::string page;
    // The exact final size, since the name appears twice, so the appends never reallocate.
    page.reserve(kPageHead.size() + kPageStyle.size() + kPageTail.size() + 2 * name.size());
    // The order matters: the first copy of the name closes the title, and the second fills the
    // heading span.
    page.append(kPageHead).append(name).append(kPageStyle).append(name).append(kPageTail);
    return page;
}

base::Result<void> SiteManager::init_site(const std::filesystem::path& site_dir, std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(site_dir, ec);
    // The operating system's error as it is: the caller logs its text.
    if (ec) return base::Error::from_errno(ec.value());
    const auto index = site_dir / "index.html";
    // Any existing entry counts: the user's page is never overwritten.
    if (std::filesystem::symlink_status(index, ec).type() != std::filesystem::file_type::not_found &&
        !ec) {
        return {};
    }
    // A missing entry can come with a no-such-file error code; that case goes on to create the
    // page, and any other error is returned.
    if (ec && ec != std::errc::no_such_file_or_directory) return base::Error::from_errno(ec.value());
    const std::string page = default_page(name);
    // O_EXCL: an entry that appeared meanwhile is left alone.
    const int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // An entry created between the check and this open fails with the operating system's error.
    if (fd < 0) return base::Error::from_errno(errno);
    std::size_t done = 0;
    // write() may take only part of the buffer, so this loops until every byte is written.
    while (done < page.size()) {
        const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes becomes EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return base::Error::from_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close is reported, because the page may not have been fully stored.
    if (::close(fd) != 0) return base::Error::from_errno(errno);
    // Logged only when a page was written; the early return for an existing entry logs nothing.
    base::log::get("orvi_core::site")->info("Created default site at {}", base::debug_quoted(index.string()));
    return {};
}

}  // namespace orvi::core
