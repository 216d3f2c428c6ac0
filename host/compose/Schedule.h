// The scheduling of a composite: the crew of tasks on the host's pool of
// threads that decode the layers' rows and composite bands of them, the
// sizes of those bands and of the workers' shares, and the memory that
// holds a canvas or a kept layer.
//
// The crew: tasks that start one another. The books of a job (what is decoded, which
// band is next, what may start) are kept under one lock: a task, once done,
// updates them and starts what became possible, so that no task waits for
// the calling thread. The calling thread starts the first tasks and waits,
// handing rows on and reporting progress when the books say so. With a
// single worker it runs the tasks itself, one after another: a task never
// runs inside another, however long the chain.
//
// Each task has a key. Keys order the work as one thread would do it, and a
// task depends only on tasks of smaller keys. When tasks fail, the error
// passed on is the one of the smallest key; until then only work of smaller
// keys starts, and running tasks of larger keys are told to stop: a damaged
// document is reported the same way whatever the number of threads.
// (host/compose/Composite.cpp says what a job's tasks are and how they
// follow one another.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/base/LargeBuffer.h"  // the canvas's and kept layers' memory
#include "host/base/Threads.h"

namespace qvl::composite {

class Crew {
  public:
    using Work = std::function<void()>;
    // Tasks to start once the lock is let go.
    using Batch = std::vector<std::pair<uint64_t, Work>>;

    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    // Nothing more starts, running tasks are told to stop (a sink or a
    // progress function may have thrown) and are waited for (group_) before
    // the memory they fill goes.
    ~Crew() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        queue_.clear();
        stopAbove_.store(0);
    }

    // With the lock held, in update() or in a wait's condition: whether
    // work of this key may start, and adding it to what starts next.
    bool mayStart(uint64_t key) const { return !closed_ && (!error_ || key < errorKey_); }
    void add(Batch& batch, uint64_t key, Work work) {
        ++running_;
        batch.emplace_back(key, std::move(work));
    }

    // Runs books(batch) under the lock, then starts what it added.
    template <class Books>
    void update(Books&& books) {
        Batch batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            books(batch);
        }
        for (auto& [key, work] : batch) launch(key, std::move(work));
    }

    // With the lock held: the calling thread is to look at the books (what
    // it waits for may have come), once the task that said so ends.
    void wakeCaller() { wake_ = true; }

    // From a task: an error of work of this key, passed on as a task's
    // error is, while the task goes on (with other work: a task that does
    // the work of several keys in turn).
    void fail(uint64_t key, std::exception_ptr error);

    // Whether a running task of this key should give up.
    bool stopping(uint64_t key) const { return key > stopAbove_.load(std::memory_order_relaxed); }

    // On the calling thread: runs or waits for tasks until ready() holds
    // (it is called with the lock held) or nothing runs any more; says
    // which.
    template <class Ready>
    bool waitFor(Ready&& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (ready()) return true;
            if (!queue_.empty()) {
                Work task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            if (running_ == 0) return false;
            changed_.wait(lock);
        }
    }

    // Passes on the error; once nothing runs.
    void rethrow() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void launch(uint64_t key, Work work);
    void record(uint64_t key, std::exception_ptr error);  // with the lock held

    const bool single_ = threadCount() == 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Work> queue_;  // with a single worker: the tasks to run, in order
    size_t running_ = 0;      // added and not yet ended
    bool wake_ = false;       // the calling thread is to look
    bool closed_ = false;
    std::exception_ptr error_;
    uint64_t errorKey_ = 0;
    std::atomic<uint64_t> stopAbove_{UINT64_MAX};
    TaskGroup group_;  // last: it waits for the tasks before the rest goes
};

// Keys: the band first, then what is done in it (decoding comes before
// compositing), then the layer or share.
constexpr uint64_t keyOf(uint64_t band, uint64_t stage, uint64_t index) {
    return band << 24 | stage << 16 | index;
}
constexpr uint64_t kDecode = 0, kComposite = 1;

// Rows in a band at most, and the fewest pixels a worker's share of a band
// holds, so that handing it out costs little beside doing it.
constexpr int64_t kMaxBandRows = 64;
constexpr uint64_t kSharePixels = 16384;

// Rows in a band of about bandBytes, rows of rowBytes each; `chosen` when
// it is not 0.
int64_t bandRowsFor(uint64_t bandBytes, uint64_t rowBytes, uint32_t chosen);

// Shares of a band of `rows` rows of a canvas `width` wide for the workers:
// as many as there are workers, each of at least `minPixels` pixels
// (kSharePixels when 0).
size_t shareCount(uint64_t width, int64_t rows, uint32_t minPixels);

}  // namespace qvl::composite
