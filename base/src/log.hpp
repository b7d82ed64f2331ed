// Levelled logging to standard output, one logger per target.
//
// A target names the module that logs, for example "orvi_core::identity".
// The filter comes from an environment variable read by init(): a comma
// separated list of directives, each a level ("info") or "target=level"
// ("orvi_core::network=debug"). A target directive also covers the targets
// below it ("orvi_core" covers "orvi_core::identity"); the longest match wins.
// A filter that does not parse falls back to "warn".
//
// Thread-safe: loggers may be fetched and used from any thread.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::log {

using Level = spdlog::level::level_enum;

struct Filter {
    Level default_level = spdlog::level::warn;
    std::vector<std::pair<std::string, Level>> targets;

    // Parses the directive list; nothing on a malformed filter.
    static std::optional<Filter> parse(std::string_view text);
    Level level_for(std::string_view target) const;
};

// Installs the standard-output sink and the filter from `env_var`.
// Call once, before anything else is logged.
void init(const char* env_var);

// Replaces the filter (tests use this); existing loggers are updated.
void set_filter(Filter filter);

// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace base::log
