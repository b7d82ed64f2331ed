// The store as the node uses it: the database on a thread of its own, so
// the event loop never waits on the disk (a WAL checkpoint may sync for
// milliseconds), with group commit.
//
// Work is handed over as functions of the Database. The worker takes every
// job queued since its last turn, runs them in one transaction (each job in
// a savepoint of its own, so one failing job does not undo the others) and
// commits once; then each job's completion runs on the event loop with its
// result, or with the commit's error if the commit failed (a full disk).
// A completion therefore means "committed".
//
//   loop thread            worker thread
//   submit(job) ──queue──▶ BEGIN; job…; COMMIT
//   completions ◀──post─── (results, or the commit's error; one post a batch)
//
// A received message its sender waits on goes through receive(): it is
// written to the journal (journal.hpp) on the loop thread first, so it can be
// acknowledged at once, and reaches the database behind it: such jobs wait
// up to a few milliseconds for company (or for an urgent job), so that a
// steady stream of messages costs one commit per few dozen rather than one
// each.
// The journal is replayed into the database when the store opens and
// emptied whenever everything in it is committed. A journaled message whose
// commit fails is tried again before the next received one. When the journal cannot
// take a message (a write failed, or the database is far behind it), the
// message is acknowledged after its commit instead: the sender waits longer,
// nothing is acknowledged that is not safe, and the backlog stays bounded.
//
// Stopping runs what is queued, then joins the worker. Completions posted
// after the loop has stopped are never run; nothing waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/src/result.hpp"
#include "orvi-node/src/async/oneshot.hpp"
#include "orvi-node/src/store/database.hpp"
#include "orvi-node/src/store/journal.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::store {

class Store {
  public:
    // Opens (or creates) `file`; the worker starts at once. Reads for
    // start-up may use database() until the first submit.
    static base::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file,
                                                     p2p::Executor loop);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The database, for start-up reads on the loop thread before any job is
    // submitted; never afterwards.
    Database& database_before_start() { return db_; }

    // Runs `work` on the worker; `done` runs on the loop after its batch
    // committed, with what `work` returned (or the commit's error).
    template <class T>
    void submit(std::function<base::Result<T>(Database&)> work,
                std::function<void(base::Result<T>)> done) {
        enqueue(make_job<T>(std::move(work), std::move(done)), true);
    }

    // A received message its sender waits on. `stored` runs on the loop
    // after the commit with true for a new message, false for a copy of one
    // stored before, or the error; `journaled` tells whether the message was
    // safe (in the journal) already when receive() returned true. When
    // receive() returns false, only the commit makes it safe.
    using Stored = std::function<void(base::Result<bool> added, bool journaled)>;
    bool receive(StoredMessage message, Stored stored);

    // submit() as an awaitable.
    template <class T>
    p2p::Task<base::Result<T>> run(std::function<base::Result<T>(Database&)> work) {
        auto [tx, rx] = make_oneshot<base::Result<T>>();
        auto sender = std::make_shared<OneShotSender<base::Result<T>>>(std::move(tx));
        submit<T>(std::move(work),
                  [sender](base::Result<T> r) { (void)sender->send(std::move(r)); });
        auto r = co_await rx.receive(std::chrono::hours(1));
        if (!r) co_return base::Error("The store stopped");
        co_return std::move(*r);
    }

    // Runs what is queued, commits and joins the worker; empties the
    // journal when all of it was committed.
    void stop();

    const std::filesystem::path& file() const { return file_; }
    const Journal& journal() const { return journal_; }

  private:
    struct Job {
        std::function<bool(Database&)> run;                     // on the worker
        std::function<void(const base::Result<void>&)> finish;  // on the loop
    };
    template <class T>
    static Job make_job(std::function<base::Result<T>(Database&)> work,
                        std::function<void(base::Result<T>)> done) {
        auto result = std::make_shared<std::optional<base::Result<T>>>();
        Job job;
        job.run = [work = std::move(work), result](Database& db) {
            result->emplace(work(db));
            return result->value().has_value();
        };
        job.finish = [done = std::move(done), result](const base::Result<void>& committed) {
            if (!done) return;
            if (!committed) {
                done(committed.error());
            } else {
                done(std::move(**result));
            }
        };
        return job;
    }

    Store(Database db, Journal journal, p2p::Executor loop);
    // An urgent job is committed as soon as the worker is free; one that is
    // not (a journaled message) may wait a moment for others to share its
    // commit.
    void enqueue(Job job, bool urgent);
    void work();
    void run_batch(std::deque<Job>& batch);
    // On the loop: empties a large journal once all of it is committed.
    void clear_journal_when_committed();

    Database db_;
    Journal journal_;
    p2p::Executor loop_;
    std::filesystem::path file_;
    // Loop thread only: journaled messages whose commit has not completed,
    // and those whose commit failed (a full disk), stored again before the
    // next received message; the journal keeps them until then.
    std::uint64_t journal_backlog_ = 0;
    std::vector<StoredMessage> unstored_;
    std::atomic<bool> commit_failed_{false};
    // Expires with the store, for completions that outlive it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t urgent_queued_ = 0;
    std::chrono::steady_clock::time_point oldest_queued_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace orvi::store
