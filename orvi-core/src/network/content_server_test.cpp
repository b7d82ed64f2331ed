#include "orvi-core/src/network/content_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace orvi::core {
namespace {

namespace fs = std::filesystem;

class ContentServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvi-site-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "docs");
        write("index.html", "<h1>home</h1>");
        write("about.html", "about");
        write("docs/guide.txt", "guide");
        write("a..b.html", "dots");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir_ / name, std::ios::binary) << body;
    }
    static std::string text(const p2p::Bytes& b) { return std::string(b.begin(), b.end()); }
    fs::path dir_;
};

TEST_F(ContentServer, AnswersByPath) {
    struct Case {
        std::string request;
        std::uint16_t status;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/", 200, "<h1>home</h1>", "text/html"},
        {"", 200, "<h1>home</h1>", "text/html"},
        {"//about.html", 200, "about", "text/html"},
        {"docs/guide.txt", 200, "guide", "text/plain"},
        {"docs/", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"docs", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"missing.html", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {"a..b.html", 403, "403 Forbidden", "text/plain"},
        {"/../notes.txt", 403, "403 Forbidden", "text/plain"},
        {"\xef\xbf\xbd.html", 404, "<h1>404 - Not Found</h1>", "text/html"},
        {std::string("x\0y", 3), 404, "<h1>404 - Not Found</h1>", "text/html"},
        {std::string("index.html\0junk", 15), 404, "<h1>404 - Not Found</h1>", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = serve_content(dir_, c.request);
        EXPECT_EQ(a.status, c.status) << c.request;
        auto r = decode_direct_message_response(a.encoded).value();
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(text(r.payload), c.body) << c.request;
        EXPECT_EQ(r.content_type.substr(0, c.type.size()), c.type) << c.request;
        EXPECT_EQ(r.accepted, c.status == 200) << c.request;
        EXPECT_EQ(a.file_size, c.status == 200 ? c.body.size() : 0) << c.request;
    }
}

TEST_F(ContentServer, AFileWhoseAnswerCannotBeDeliveredIs413) {
    // Bytes of 24 and more take two bytes each on the wire: 6 MiB of them
    // make an answer over the 10 MiB a requester reads.
    write("big.bin", std::string(6 * 1024 * 1024, 'x'));
    auto a = serve_content(dir_, "big.bin");
    EXPECT_EQ(a.status, 413);
    const auto refused = decode_direct_message_response(a.encoded).value();
    EXPECT_EQ(refused, (DirectMessageResponse{false, {'4', '1', '3', ' ', 'P', 'a', 'y', 'l', 'o', 'a', 'd', ' ',
                                                      'T', 'o', 'o', ' ', 'L', 'a', 'r', 'g', 'e'},
                                              "text/plain", 413}));
    // Small bytes take one: 9 MiB of zeros still fit, and so does a file of
    // many read chunks that mixes both kinds.
    write("zeros.bin", std::string(9 * 1024 * 1024, '\0'));
    auto z = serve_content(dir_, "zeros.bin");
    EXPECT_EQ(z.status, 200);
    EXPECT_LE(z.encoded.size(), kMaxResponseBytes);
    EXPECT_EQ(decode_direct_message_response(z.encoded).value().payload.size(), 9u * 1024 * 1024);
    std::string mixed(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i % 97 < 60 ? i % 24 : 'a' + i % 26);
    write("mixed.bin", mixed);
    auto m = serve_content(dir_, "mixed.bin");
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(text(decode_direct_message_response(m.encoded).value().payload), mixed);
    // Just over the limit once encoded: the file itself is under it.
    write("edge.bin", std::string(kMaxResponseBytes - 40, '\0'));
    EXPECT_EQ(serve_content(dir_, "edge.bin").status, 413);
    write("fits.bin", std::string(kMaxResponseBytes - 100, '\0'));
    EXPECT_EQ(serve_content(dir_, "fits.bin").status, 200);
    // Over the limit before encoding: refused without reading.
    write("huge.bin", std::string(kMaxResponseBytes + 1, '\0'));
    EXPECT_EQ(serve_content(dir_, "huge.bin").status, 413);
}

// What a file descriptor holds: the text of a file, "<dir>" for a
// directory, nothing for no descriptor.
std::optional<std::string> held(const base::UniqueFd& fd) {
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return "<fstat failed>";
    if (S_ISDIR(st.st_mode)) return "<dir>";
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "<short read>";
    return out;
}

// A site with symbolic links in it, some leading out of it and some not,
// beside a directory outside it that holds a secret. Every file opened for
// a peer or the local interface resolves inside the site, by the kernel's
// openat2 and by the walk that stands in for it alike.
TEST_F(ContentServer, SymbolicLinksOpenOnlyInsideTheSite) {
    const fs::path site = dir_ / "site";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(site / "sub");
    fs::create_directories(outside / "dir");
    write("outside/secret.txt", "secret");
    write("outside/dir/x.txt", "x");
    write("site/index.html", "home");
    write("site/sub/page.html", "page");
    const std::pair<const char*, std::string> links[] = {
        {"site/in", "index.html"},
        {"site/sub/up", "../index.html"},
        {"site/subdir", "sub"},
        {"site/subdir_up", "sub/.."},
        {"site/here", "."},
        {"site/out", "../outside/secret.txt"},
        {"site/outdir", "../outside"},
        {"site/parent", ".."},
        {"site/sub/deep_out", "../../outside/secret.txt"},
        {"site/chain", "sub/deep_out"},
        {"site/abs_out", (outside / "secret.txt").string()},
        {"site/abs_in", (site / "index.html").string()},
        {"site/abs_dir", outside.string()},
        {"site/loop_a", "loop_b"},
        {"site/loop_b", "loop_a"},
        {"site_link", "site"},
    };
    for (const auto& [from, to] : links) fs::create_symlink(to, dir_ / from);

    struct Case {
        const char* path;
        std::optional<std::string> opened;  // nothing: refused
    };
    const Case cases[] = {
        {"index.html", "home"},
        {"/index.html", "home"},
        {"", "<dir>"},
        {"sub/page.html", "page"},
        // Links that stay inside are followed.
        {"in", "home"},
        {"sub/up", "home"},
        {"subdir/page.html", "page"},
        {"subdir/up", "home"},
        {"subdir_up/index.html", "home"},
        {"here/in", "home"},
        {"subdir", "<dir>"},
        // A link to a file or a directory outside, directly or after others.
        {"out", std::nullopt},
        {"outdir/secret.txt", std::nullopt},
        {"outdir/dir/x.txt", std::nullopt},
        {"parent/outside/secret.txt", std::nullopt},
        {"sub/deep_out", std::nullopt},
        {"chain", std::nullopt},
        {"subdir/deep_out", std::nullopt},
        // Absolute links, even one that points back into the site.
        {"abs_out", std::nullopt},
        {"abs_in", std::nullopt},
        {"abs_dir/secret.txt", std::nullopt},
        // ".." in the path itself: inside is kept, above the top is not.
        {"sub/../index.html", "home"},
        {"../outside/secret.txt", std::nullopt},
        {"sub/../../outside/secret.txt", std::nullopt},
        {"..", std::nullopt},
        // Links that never end, and names that are not there.
        {"loop_a", std::nullopt},
        {"missing", std::nullopt},
        {"index.html/x", std::nullopt},
    };
    for (const auto open : {&open_in_site, &open_in_site_by_walk}) {
        const char* how = open == &open_in_site ? "open_in_site" : "open_in_site_by_walk";
        for (const Case& c : cases) EXPECT_EQ(held(open(site, c.path)), c.opened) << how << " " << c.path;
        // The site directory itself may be reached through a link.
        EXPECT_EQ(held(open(dir_ / "site_link", "sub/up")), "home") << how;
        EXPECT_EQ(held(open(dir_ / "site_link", "out")), std::nullopt) << how;
    }
    // What a peer asking for the files gets.
    EXPECT_EQ(serve_content(site, "in").status, 200);
    EXPECT_EQ(text(decode_direct_message_response(serve_content(site, "subdir/up").encoded).value().payload), "home");
    for (const char* refused : {"out", "outdir/secret.txt", "abs_out", "chain", "loop_a"}) {
        const ContentAnswer a = serve_content(site, refused);
        EXPECT_EQ(a.status, 404) << refused;
        EXPECT_EQ(text(decode_direct_message_response(a.encoded).value().payload), "<h1>404 - Not Found</h1>")
            << refused;
    }
}

}  // namespace
}  // namespace orvi::core
