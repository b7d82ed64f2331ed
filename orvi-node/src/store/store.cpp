#include "orvi-node/src/store/store.hpp"

#include "base/src/log.hpp"

namespace orvi::store {
namespace {
auto logger() { return base::log::get("orvi_node::store"); }
}  // namespace

base::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file, p2p::Executor loop) {
    auto db = Database::open(file);
    if (!db) return std::move(db).error();
    return std::unique_ptr<Store>(new Store(std::move(db).value(), std::move(loop)));
}

Store::Store(Database db, p2p::Executor loop) : db_(std::move(db)), loop_(std::move(loop)), file_(db_.file()) {
    worker_ = std::thread([this] { work(); });
}

Store::~Store() { stop(); }

void Store::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !worker_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void Store::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !worker_.joinable()) {
            // After stop(): nothing will run it; its completion sees an error.
            p2p::asio::post(loop_, [finish = std::move(job.finish)] { finish(base::Error("The store is closed")); });
            return;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Store::work() {
    std::deque<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left
            batch.swap(queue_);
        }
        run_batch(batch);
        batch.clear();
    }
}

void Store::run_batch(std::deque<Job>& batch) {
    base::Result<void> committed = db_.begin();
    if (committed) {
        Connection& c = db_.connection();
        for (Job& job : batch) {
            // A job that fails takes back only its own writes.
            if (!c.exec("SAVEPOINT job")) {
                (void)job.run(db_);
                continue;
            }
            const bool ok = job.run(db_);
            if (!ok) (void)c.exec("ROLLBACK TO job");
            (void)c.exec("RELEASE job");
        }
        committed = db_.commit();
        if (!committed) {
            logger()->error("{}", committed.error().message());
            db_.rollback();
        }
    } else {
        logger()->error("{}", committed.error().message());
    }
    for (Job& job : batch) {
        p2p::asio::post(loop_, [finish = std::move(job.finish), committed] { finish(committed); });
    }
}

}  // namespace orvi::store
