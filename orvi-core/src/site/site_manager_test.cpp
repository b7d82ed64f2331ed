/*
 * Tests that init_site() creates missing parents, inserts the name verbatim and leaves an existing
 * index.html untouched. It also tests that a directory path blocked by a regular file is reported
 * as an operating system error.
 */
#include "orvi-core/src/site/site_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orvi::core {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, for exact comparisons.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SiteManager, CreatesTheDefaultPageOnceAndNeverOverwrites) {
    // The process id keeps concurrent runs apart, and remove_all clears any leftovers.
    const fs::path root = fs::temp_directory_path() / ("orvi-sitemgr-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path site = root / "a" / "site";
    // Two levels below root check parent creation, and the name's special characters check that it
    // is not escaped.
    ASSERT_TRUE(SiteManager::init_site(site, "Tom&<Jerry>"));
    const std::string page = read(site / "index.html");
    EXPECT_NE(page.find("<title>Tom&<Jerry>.orvi</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1><span>Tom&<Jerry></span>.orvi</h1>"), std::string::npos);
    EXPECT_NE(page.find("Hosted on Halvane"), std::string::npos);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);

    // An edited page stays as it is, whatever the name now is.
    std::ofstream(site / "index.html", std::ios::trunc) << "mine";
    ASSERT_TRUE(SiteManager::init_site(site, "other"));
    EXPECT_EQ(read(site / "index.html"), "mine");

    // A file where the directory should be is the operating system's error.
    std::ofstream(root / "file") << "x";
    // create_directories cannot make a directory below a regular file.
    auto err = SiteManager::init_site(root / "file" / "site", "n");
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find("os error"), std::string::npos) << err.error().message();
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvi::core
