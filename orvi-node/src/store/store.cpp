#include "orvi-node/src/store/store.hpp"

#include "base/src/log.hpp"

namespace orvi::store {
namespace {
auto logger() {
    return base::log::get("orvi_node::store");
}

// Journaled messages waiting for their commit beyond which a received
// message is acknowledged after its commit instead (the journal and the
// worker's queue stay bounded when the disk cannot keep up).
constexpr std::uint64_t kJournalBacklog = 4096;
constexpr std::uint64_t kJournalMaxBytes = 64u << 20;
// The journal is emptied once it is this large and all of it is committed
// (not after every message: that would cost a system call each).
constexpr std::uint64_t kJournalClearAt = 64u << 10;
// How long a journaled message may wait for others to share its commit, and
// how many may share one.
constexpr auto kGroupWindow = std::chrono::milliseconds(5);
constexpr std::size_t kGroupMax = 1024;

// Moves what an earlier run journaled but did not commit into the database.
// A failure is no reason not to run: the messages stay in the journal, and
// what could be read is returned to be stored later.
std::vector<StoredMessage> replay(Database& db, Journal& journal) {
    auto contents = journal.read_all();
    if (!contents) {
        logger()->error("{}", contents.error().chain());
        return {};
    }
    if (contents->ignored_bytes > 0) {
        logger()->warn(
            "The journal {} ends in {} bytes that are not a whole record; they are dropped",
            journal.file().string(), contents->ignored_bytes);
    }
    if (!contents->messages.empty()) {
        std::size_t added = 0;
        base::Result<void> ok = db.begin();
        for (auto& m : contents->messages) {
            if (!ok) break;
            auto r = db.add_message(m);
            if (!r) {
                ok = std::move(r).error();
                break;
            }
            if (*r) ++added;
        }
        if (ok) ok = db.commit();
        if (!ok) {
            db.rollback();
            logger()->error("The journal {} could not be moved into the store: {}",
                            journal.file().string(), ok.error().chain());
            return std::move(contents->messages);
        }
        logger()->info("{} received messages from the journal stored ({} already were)", added,
                       contents->messages.size() - added);
    }
    if (journal.size() > 0) {
        if (auto cleared = journal.clear(); !cleared)
            logger()->error("{}", cleared.error().chain());
    }
    return {};
}
}  // namespace

base::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file,
                                                 p2p::Executor loop) {
    auto db = Database::open(file);
    if (!db) return std::move(db).error();
    auto journal = Journal::open(std::filesystem::path(file).replace_extension(kJournalExtension));
    if (!journal) return std::move(journal).error();
    auto unstored = replay(*db, *journal);
    auto store = std::unique_ptr<Store>(
        new Store(std::move(db).value(), std::move(journal).value(), std::move(loop)));
    store->unstored_ = std::move(unstored);
    return store;
}

Store::Store(Database db, Journal journal, p2p::Executor loop)
    : db_(std::move(db)), journal_(std::move(journal)), loop_(std::move(loop)), file_(db_.file()) {
    worker_ = std::thread([this] { work(); });
}

bool Store::receive(StoredMessage message, Stored stored) {
    // Messages journaled earlier whose commit failed go first, so that the
    // store's order stays the order of arrival.
    if (!unstored_.empty()) {
        auto retry = std::make_shared<std::vector<StoredMessage>>(std::move(unstored_));
        unstored_.clear();
        journal_backlog_ += retry->size();
        enqueue(make_job<void>(
                    [retry](Database& db) -> base::Result<void> {
                        for (StoredMessage m : *retry) {
                            if (auto r = db.add_message(m); !r) return std::move(r).error();
                        }
                        return {};
                    },
                    [this, alive = std::weak_ptr<int>(alive_), retry](base::Result<void> ok) {
                        if (alive.expired()) return;
                        journal_backlog_ -= retry->size();
                        if (!ok) unstored_.insert(unstored_.begin(), retry->begin(), retry->end());
                        clear_journal_when_committed();
                    }),
                false);
    }
    bool journaled = false;
    if (journal_backlog_ < kJournalBacklog && journal_.size() < kJournalMaxBytes) {
        auto written = journal_.append(message);
        if (written) {
            journaled = true;
            ++journal_backlog_;
        } else {
            logger()->warn("{}; the message is acknowledged once it is in the database",
                           written.error().chain());
        }
    }
    auto kept = journaled ? std::make_shared<StoredMessage>(message) : nullptr;
    auto done = [this, alive = std::weak_ptr<int>(alive_), kept,
                 stored = std::move(stored)](base::Result<bool> added) {
        if (kept && !alive.expired()) {
            // Safe in the journal: stored again with the next message.
            if (!added) unstored_.push_back(*kept);
            --journal_backlog_;
            clear_journal_when_committed();
        }
        if (stored) stored(std::move(added), kept != nullptr);
    };
    // Not journaled, its sender waits for the commit: urgent.
    enqueue(
        make_job<bool>([m = std::move(message)](Database& db) mutable { return db.add_message(m); },
                       std::move(done)),
        !journaled);
    return journaled;
}

void Store::clear_journal_when_committed() {
    if (journal_backlog_ == 0 && unstored_.empty() && journal_.size() >= kJournalClearAt) {
        if (auto cleared = journal_.clear(); !cleared)
            logger()->warn("{}", cleared.error().chain());
    }
}

Store::~Store() {
    stop();
}

void Store::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !worker_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
    // Everything queued has run; the journal's messages are in the
    // database unless a commit failed.
    if (unstored_.empty() && !commit_failed_ && journal_.size() > 0) {
        if (auto cleared = journal_.clear(); !cleared)
            logger()->warn("{}", cleared.error().chain());
    }
}

void Store::enqueue(Job job, bool urgent) {
    bool wake = urgent;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !worker_.joinable()) {
            // After stop(): nothing will run it; its completion sees an error.
            p2p::asio::post(loop_, [finish = std::move(job.finish)] {
                finish(base::Error("The store is closed"));
            });
            return;
        }
        if (queue_.empty()) {
            oldest_queued_ = std::chrono::steady_clock::now();
            wake = true;
        }
        queue_.push_back(std::move(job));
        if (urgent) ++urgent_queued_;
        if (queue_.size() >= kGroupMax) wake = true;
    }
    // A worker already waiting out the window needs no wake-up for one more.
    if (wake) wake_.notify_one();
}

void Store::work() {
    std::deque<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left
            auto ready = [this] {
                return stopping_ || urgent_queued_ > 0 || queue_.size() >= kGroupMax;
            };
            if (!ready()) wake_.wait_until(lock, oldest_queued_ + kGroupWindow, ready);
            batch.swap(queue_);
            urgent_queued_ = 0;
        }
        run_batch(batch);
        batch.clear();
    }
}

void Store::run_batch(std::deque<Job>& batch) {
    base::Result<void> committed = db_.begin();
    bool open = committed.has_value();
    if (open && batch.size() == 1) {
        // Alone, a failing job takes back the whole transaction.
        if (!batch.front().run(db_)) {
            db_.rollback();
            open = false;
        }
    } else if (open) {
        for (Job& job : batch) {
            // A job that fails takes back only its own writes.
            if (!db_.savepoint()) {
                (void)job.run(db_);
                continue;
            }
            const bool ok = job.run(db_);
            if (!ok) (void)db_.rollback_to();
            (void)db_.release();
        }
    }
    if (open) {
        committed = db_.commit();
        if (!committed) db_.rollback();
    }
    if (!committed) {
        logger()->error("{}", committed.error().message());
        commit_failed_ = true;
    }
    // One hand-over to the loop for the whole batch.
    std::vector<std::function<void(const base::Result<void>&)>> finishes;
    finishes.reserve(batch.size());
    for (Job& job : batch) finishes.push_back(std::move(job.finish));
    p2p::asio::post(loop_, [finishes = std::move(finishes), committed = std::move(committed)] {
        for (const auto& finish : finishes) finish(committed);
    });
}

}  // namespace orvi::store
