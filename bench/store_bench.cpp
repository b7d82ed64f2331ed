// The message store on a real file, for bench/bench_store.py: fills a store
// with made-up conversations and times what the node reads and writes.
//
//   store_bench seed FILE --messages N --big B [--conversations C] [--batch K] [--seed S]
//       N messages through store::Database::add_message, K per transaction:
//       B of them in one conversation (a peer ID), the rest spread over C
//       others (peers and rooms), all interleaved in time as a real history
//       would be. Prints {"messages", "ms", "per_s", "big", "bytes"}.
//   store_bench read FILE --conversation X [--limit L] [--repeat R]
//       Times, in ms, R times each: opening the store and the first history
//       read on that new connection, with the file first dropped from the
//       page cache ("cold") or left in it ("new connection"); then on one
//       open connection ("warm"): the latest L messages, L messages before
//       the middle of the conversation, and the conversation list.
//   store_bench commit FILE --count N --in-flight K [--sql "PRAGMA ..."]
//       store::Store as the node uses it: N received messages submitted from
//       an event loop with K waiting for their commit at a time; prints
//       {"per_s", "ms"} and the median and p99 of the time from submit to
//       the completion (the commit) on the loop. --sql runs on the store's
//       connection before the first job (to compare settings).
//   store_bench inline FILE --count N [--sql "PRAGMA ..."]
//       The same messages, one transaction each, committed on the calling
//       thread through store::Database: the commit without the worker.
//
// Times are wall-clock (steady_clock). Errors go to stderr, exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "orvi-node/src/store/database.hpp"
#include "orvi-node/src/store/store.hpp"

namespace {

using orvi::store::Database;
using orvi::store::Delivery;
using orvi::store::Kind;
using orvi::store::StoredMessage;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "store_bench: %s\n", why.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --name value pairs after the mode and the file.
std::map<std::string, std::string> options(int argc, char** argv, int from) {
    std::map<std::string, std::string> out;
    for (int i = from; i < argc; i += 2) {
        const std::string key = argv[i];
        if (!key.starts_with("--") || i + 1 >= argc) die("expected --name value, got " + key);
        out[key.substr(2)] = argv[i + 1];
    }
    return out;
}

std::int64_t number(const std::map<std::string, std::string>& opts, const std::string& key, std::int64_t fallback) {
    auto it = opts.find(key);
    if (it == opts.end()) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    if (*end != '\0' || v < 0) die("--" + key + " needs a whole number");
    return v;
}

template <class T>
T check(base::Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// A made-up peer ID of the real length and alphabet.
std::string fake_peer(std::mt19937_64& rng) {
    static constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string s = "12D3KooW";
    while (s.size() < 52) s += kBase58[rng() % kBase58.size()];
    return s;
}

std::string fake_text(std::mt19937_64& rng) {
    static constexpr std::string_view kWords[] = {"hello", "see", "you", "at", "the", "station", "tomorrow",
                                                  "thanks", "ok", "when", "is", "it", "ready", "sent", "file",
                                                  "café", "🙂", "later", "lunch", "noon"};
    std::string s;
    const int words = 3 + static_cast<int>(rng() % 25);
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

std::string hex_id(std::mt19937_64& rng) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

int seed(const std::filesystem::path& file, const std::map<std::string, std::string>& opts) {
    const std::int64_t total = number(opts, "messages", 200000);
    const std::int64_t big = std::min(total, number(opts, "big", 100000));
    const std::int64_t others = std::max<std::int64_t>(1, number(opts, "conversations", 200));
    const std::int64_t batch = std::max<std::int64_t>(1, number(opts, "batch", 1000));
    std::mt19937_64 rng(static_cast<std::uint64_t>(number(opts, "seed", 1)));

    auto db = check(Database::open(file), "open");
    const std::string big_peer = fake_peer(rng);
    struct Conversation {
        std::string peer;
        std::string room;  // empty: direct
    };
    std::vector<Conversation> rest;
    for (std::int64_t i = 0; i < others; ++i) {
        // One in five is a room, the rest direct conversations.
        rest.push_back(i % 5 == 4 ? Conversation{"", "room" + std::to_string(i)} : Conversation{fake_peer(rng), ""});
    }
    std::vector<std::string> authors;
    for (int i = 0; i < 20; ++i) authors.push_back(fake_peer(rng));

    // Which message goes where: `big` of them to the big conversation,
    // interleaved with the others at random.
    std::vector<char> in_big(static_cast<std::size_t>(total), 0);
    std::fill(in_big.begin(), in_big.begin() + big, 1);
    std::shuffle(in_big.begin(), in_big.end(), rng);

    const std::int64_t t_start = now_ms() - total * 1000;
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < total; i += batch) {
        check(db.begin(), "begin");
        for (std::int64_t j = i; j < std::min(total, i + batch); ++j) {
            StoredMessage m;
            m.id = hex_id(rng);
            m.text = fake_text(rng);
            m.time_ms = t_start + j * 1000;
            if (in_big[static_cast<std::size_t>(j)]) {
                m.kind = Kind::direct;
                m.peer = m.conversation = big_peer;
                m.peer_name = big_peer.substr(0, 12);
                m.outgoing = rng() % 2 == 0;
                m.state = m.outgoing ? Delivery::delivered : Delivery::received;
            } else {
                const Conversation& c = rest[rng() % rest.size()];
                if (c.room.empty()) {
                    m.kind = Kind::direct;
                    m.peer = m.conversation = c.peer;
                    m.outgoing = rng() % 2 == 0;
                    m.state = m.outgoing ? Delivery::delivered : Delivery::received;
                } else {
                    m.kind = Kind::room;
                    m.room = c.room;
                    m.conversation = orvi::store::room_conversation(c.room);
                    m.peer = authors[rng() % authors.size()];
                    m.state = Delivery::received;
                }
                m.peer_name = m.peer.substr(0, 12);
            }
            if (!check(db.add_message(m), "add_message")) die("a made-up message id repeated");
        }
        check(db.commit(), "commit");
    }
    const double ms = ms_since(t0);
    // Into the main file, so the next open starts with an empty WAL.
    check(db.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    json out{{"messages", total},
             {"ms", ms},
             {"per_s", static_cast<double>(total) / (ms / 1000.0)},
             {"big", big_peer},
             {"bytes", std::filesystem::file_size(file)}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// Writes back and drops the file's pages (and the WAL's) from the page
// cache, so the next read comes from the disk.
void drop_from_cache(const std::filesystem::path& file) {
    for (const auto& f : {file, std::filesystem::path(file.string() + "-wal")}) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

json times(const std::vector<double>& v) { return json(v); }

int read(const std::filesystem::path& file, const std::map<std::string, std::string>& opts) {
    auto it = opts.find("conversation");
    if (it == opts.end()) die("read needs --conversation");
    const std::string conversation = it->second;
    const auto limit = static_cast<std::size_t>(number(opts, "limit", 100));
    const std::int64_t repeat = std::max<std::int64_t>(1, number(opts, "repeat", 20));

    auto first_read = [&](bool cold, std::vector<double>& open_ms, std::vector<double>& history_ms) {
        if (cold) drop_from_cache(file);
        auto t0 = Clock::now();
        auto db = check(Database::open(file), "open");
        open_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        auto rows = check(db.history(conversation, std::nullopt, limit), "history");
        history_ms.push_back(ms_since(t0));
        if (rows.size() != limit) die("history gave " + std::to_string(rows.size()) + " messages");
    };
    std::vector<double> cold_open, cold_history, new_open, new_history;
    for (std::int64_t i = 0; i < repeat; ++i) {
        first_read(true, cold_open, cold_history);
        first_read(false, new_open, new_history);
    }

    auto db = check(Database::open(file), "open");
    const std::int64_t count =
        check(db.connection().query_int("SELECT count(*) FROM messages"), "count");
    auto latest = check(db.history(conversation, std::nullopt, limit), "history");
    // The seq in the middle of the conversation: scrolling back that far.
    auto all_seqs = check(db.connection().prepare("SELECT seq FROM messages WHERE conversation = ?1 ORDER BY seq"),
                          "prepare");
    all_seqs.bind(1, conversation);
    std::vector<std::int64_t> seqs;
    while (check(all_seqs.step(), "step")) seqs.push_back(all_seqs.int_at(0));
    all_seqs.reset();
    const std::int64_t middle = seqs.at(seqs.size() / 2);

    std::vector<double> warm, page, list;
    std::size_t listed = 0;
    for (std::int64_t i = 0; i < repeat * 5; ++i) {
        auto t0 = Clock::now();
        auto rows = check(db.history(conversation, std::nullopt, limit), "history");
        warm.push_back(ms_since(t0));
        if (rows.size() != limit || rows.front().seq != latest.front().seq) die("history changed");
        t0 = Clock::now();
        rows = check(db.history(conversation, middle, limit), "history before");
        page.push_back(ms_since(t0));
        if (rows.empty() || rows.front().seq >= middle) die("history before the middle is wrong");
        t0 = Clock::now();
        auto convs = check(db.conversations(100), "conversations");
        list.push_back(ms_since(t0));
        listed = convs.size();
    }
    json out{{"messages", count},
             {"in_conversation", seqs.size()},
             {"limit", limit},
             {"conversations_listed", listed},
             {"cold_open_ms", times(cold_open)},
             {"cold_history_ms", times(cold_history)},
             {"new_open_ms", times(new_open)},
             {"new_history_ms", times(new_history)},
             {"warm_history_ms", times(warm)},
             {"page_history_ms", times(page)},
             {"conversations_ms", times(list)}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

StoredMessage received_message(std::mt19937_64& rng, const std::string& peer) {
    StoredMessage m;
    m.id = hex_id(rng);
    m.kind = Kind::direct;
    m.peer = m.conversation = peer;
    m.peer_name = peer.substr(0, 12);
    m.text = fake_text(rng);
    m.time_ms = now_ms();
    return m;
}

// The figures of a run of commits: rate, median and p99 latency.
void print_commits(std::int64_t count, double ms, std::vector<double>& latency, json out) {
    std::sort(latency.begin(), latency.end());
    out["count"] = count;
    out["ms"] = ms;
    out["per_s"] = static_cast<double>(count) / (ms / 1000.0);
    out["latency_median_ms"] = latency[latency.size() / 2];
    out["latency_p99_ms"] = latency[latency.size() * 99 / 100];
    std::printf("%s\n", out.dump().c_str());
}

// One received message a transaction on this thread: what a commit costs
// without the store's worker.
int inline_commits(const std::filesystem::path& file, const std::map<std::string, std::string>& opts) {
    const std::int64_t count = std::max<std::int64_t>(1, number(opts, "count", 5000));
    std::mt19937_64 rng(std::random_device{}());  // new ids on each run over the same file
    const std::string peer = fake_peer(rng);
    auto db = check(Database::open(file), "open");
    if (auto it = opts.find("sql"); it != opts.end()) check(db.connection().exec(it->second), "--sql");
    std::vector<double> latency;
    latency.reserve(static_cast<std::size_t>(count));
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
        StoredMessage m = received_message(rng, peer);
        const auto t1 = Clock::now();
        check(db.begin(), "begin");
        if (!check(db.add_message(m), "add_message")) die("a made-up message id repeated");
        check(db.commit(), "commit");
        latency.push_back(ms_since(t1));
    }
    print_commits(count, ms_since(t0), latency, json::object());
    return 0;
}

int commit(const std::filesystem::path& file, const std::map<std::string, std::string>& opts) {
    const std::int64_t count = std::max<std::int64_t>(1, number(opts, "count", 5000));
    const std::int64_t in_flight = std::max<std::int64_t>(1, number(opts, "in-flight", 1));
    std::mt19937_64 rng(std::random_device{}());  // new ids on each run over the same file
    const std::string peer = fake_peer(rng);

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    auto store = check(orvi::store::Store::open(file, io.get_executor()), "open");
    if (auto it = opts.find("sql"); it != opts.end()) {
        // For comparison: settings of the store's connection other than
        // its own (PRAGMA wal_autocheckpoint=0, PRAGMA locking_mode=...).
        check(store->database_before_start().connection().exec(it->second), "--sql");
    }

    std::int64_t submitted = 0, done = 0;
    std::vector<double> latency;
    latency.reserve(static_cast<std::size_t>(count));
    std::function<void()> submit_one = [&] {
        StoredMessage m = received_message(rng, peer);
        ++submitted;
        const auto t0 = Clock::now();
        store->submit<bool>([m](Database& db) mutable { return db.add_message(m); },
                            [&, t0](base::Result<bool> added) {
                                if (!added) die("add_message: " + added.error().chain());
                                latency.push_back(ms_since(t0));
                                ++done;
                                if (submitted < count) submit_one();
                                if (done == count) guard.reset();
                            });
    };
    const auto t0 = Clock::now();
    boost::asio::post(io, [&] {
        for (std::int64_t i = 0; i < in_flight && submitted < count; ++i) submit_one();
    });
    io.run();
    const double ms = ms_since(t0);
    store->stop();
    print_commits(count, ms, latency, json{{"in_flight", in_flight}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: store_bench seed|read|commit|inline FILE [--name value ...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path file = argv[2];
    const auto opts = options(argc, argv, 3);
    if (mode == "seed") return seed(file, opts);
    if (mode == "read") return read(file, opts);
    if (mode == "commit") return commit(file, opts);
    if (mode == "inline") return inline_commits(file, opts);
    die("unknown mode " + mode);
}
