/*
 * Backs logging with one process-wide registry: a single stdout sink, the current filter, and one
 * logger per target. The sink's formatter writes a UTC timestamp, a padded upper-case level, the
 * target name and the message with controls escaped. get() creates a logger on first request with
 * its level from the filter. set_filter() and init() replace the filter and re-level every logger
 * already made, all under the registry mutex.
 */
#include "base/src/log.hpp"

#include "base/src/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace base::log {
namespace {

// Names match exactly and in lower case only; "warning" is accepted as a synonym for "warn".
std::optional<Level> parse_level(std::string_view s) {
    if (s == "trace") return spdlog::level::trace;
    if (s == "debug") return spdlog::level::debug;
    if (s == "info") return spdlog::level::info;
    if (s == "warn" || s == "warning") return spdlog::level::warn;
    if (s == "error") return spdlog::level::err;
    if (s == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Writes the level as ERROR, WARN, INFO, DEBUG or TRACE, padded to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Any level not listed, such as critical, is printed as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO "; break;
            case spdlog::level::warn: name = "WARN "; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// Writes the message with control characters escaped: log lines often
// carry what peers sent (names, addresses, errors), and a raw escape
// sequence would act on the terminal or forge lines of the log.
class SafeMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        const std::string safe = terminal_safe(text);
        dest.append(safe.data(), safe.data() + safe.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<SafeMessageFlag>();
    }
};

struct Registry {
    std::mutex mutex;
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // With the custom flags bound to * and ~, a line reads as the timestamp with microseconds and
    // Z, then the five-column level, then "name: " and the escaped message.
    Registry() {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>(
            spdlog::pattern_time_type::utc);
        formatter->add_flag<LevelFlag>('*');
        formatter->add_flag<SafeMessageFlag>('~');
        formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %~");
        sink->set_formatter(std::move(formatter));
    }
};

// The function-local static is built on first use, so the sink and formatter exist before the
// first logger needs them.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// Items are split on commas and trimmed, and empty items are skipped, so "info,,a=debug" parses
// while "" or "," fails. A later bare level replaces an earlier one, and one bad item rejects the
// whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto lvl = parse_level(item);
            if (!lvl) return std::nullopt;
            f.default_level = *lvl;
        } else {
            std::string_view target = trim(item.substr(0, eq));
            auto lvl = parse_level(trim(item.substr(eq + 1)));
            if (target.empty() || !lvl) return std::nullopt;
            f.targets.emplace_back(std::string(target), *lvl);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return f;
}

// The longest covering prefix wins, and because of >= a later directive of equal length overrides
// an earlier one. Example: with a=debug and a::b=trace, a::b::c gets trace, a::x gets debug and ab
// gets the default.
Level Filter::level_for(std::string_view target) const {
    Level best = default_level;
    std::size_t best_len = 0;
    for (const auto& [prefix, lvl] : targets) {
        bool covers = target == prefix ||
                      (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
                       target.substr(prefix.size(), 2) == "::");
        if (covers && prefix.size() >= best_len) {
            best = lvl;
            best_len = prefix.size();
        }
    }
    return best;
}

void set_filter(Filter filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.filter = std::move(filter);
    for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

// An unset or unparsable variable leaves the default-constructed filter, so everything below warn
// is dropped.
void init(const char* env_var) {
    const char* value = std::getenv(env_var);
    Filter f;
    if (value) {
        if (auto parsed = Filter::parse(value)) f = std::move(*parsed);
    }
    set_filter(std::move(f));
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    // Every logger writes through the registry's one sink and so shares its formatter.
    auto logger = std::make_shared<spdlog::logger>(target, r.sink);
    logger->set_level(r.filter.level_for(target));
    // Log lines interleave with console output; flush each one.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(target, logger);
    return logger;
}

}  // namespace base::log
