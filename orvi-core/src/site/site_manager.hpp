// The node's hosted site: where its files live and the default page written
// when a named node first starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace orvi::core {

class SiteManager {
public:
    // Creates `site_dir` (with parents) and, when no index.html exists
    // there, writes the default page greeting visitors of `name`.
    static base::Result<void> init_site(const std::filesystem::path& site_dir, std::string_view name);

    // The default page for `name` (inserted as given).
    static std::string default_page(std::string_view name);

};

}  // namespace orvi::core
