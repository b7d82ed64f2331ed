#include "orvi-core/src/content.hpp"

#include <gtest/gtest.h>

namespace orvi::core {
namespace {

TEST(ContentResponse, MimeForPath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html"},
        {"INDEX.HTML", "application/octet-stream"},
        {"old.htm", "text/html"},
        {"css/site.css", "text/css"},
        {"app.min.js", "application/javascript"},
        {"data.json", "application/json"},
        {"a.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"x.gif", "image/gif"},
        {"logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain"},
        {"feed.xml", "application/xml"},
        {"module.wasm", "application/wasm"},
        {".js", "application/javascript"},
        {"", "application/octet-stream"},
        {"a", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"notes.txt.bak", "application/octet-stream"},
        {"dir.html/readme", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(ContentResponse::mime_for_path(path), type) << path;
    }
}

}  // namespace
}  // namespace orvi::core
