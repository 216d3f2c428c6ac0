/*
 * One queue under one mutex feeds the workers, which take tasks in the order posted. TaskGroup
 * wraps a task so that its exception is caught and its end counted under the group's own mutex;
 * wait and the destructor sleep until that count is zero. parallelFor cuts a range into such tasks
 * and waits for them.
 */
#include "host/base/Threads.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

namespace qvl {
namespace {

class Pool {
  public:
    explicit Pool(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock, so that a worker between testing the condition and falling
            // asleep cannot miss the wake-up.
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                // Reached with an empty queue only when stopping, so tasks already posted are
                // still run first.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Runs unlocked, so other workers can take tasks meanwhile. An exception leaving here
            // would end the process; TaskGroup::run catches it beforehand.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

unsigned configuredThreads() {
    if (const char* env = std::getenv("QVL_THREADS"); env != nullptr && *env != '\0') {
        const long n = std::strtol(env, nullptr, 10);
        // Text that is no number parses as 0 and falls through to the machine's count.
        if (n >= 1) return static_cast<unsigned>(std::min<long>(n, 256));
    }
    // hardware_concurrency may return 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

Pool* pool() {
    // Made on first use and kept for the life of the process; a single
    // worker means no pool at all.
    static Pool* const instance = threadCount() > 1 ? new Pool(threadCount()) : nullptr;
    return instance;
}

}  // namespace

unsigned threadCount() {
    static const unsigned count = configuredThreads();
    return count;
}

TaskGroup::~TaskGroup() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
}

void TaskGroup::run(std::function<void()> task) {
    Pool* p = pool();
    if (p == nullptr) {
        try {
            task();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before posting: a fast worker could otherwise finish before its task was
        // counted.
        ++pending_;
    }
    p->post([this, task = std::move(task)] {
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        done(error);
    });
}

void TaskGroup::done(std::exception_ptr error) {
    // Held through notify_all, as a woken waiter may destroy the group as soon as it gets the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (pending_ > 0) --pending_;
    if (pending_ == 0) idle_.notify_all();
}

void TaskGroup::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
    if (error_) {
        std::exception_ptr e = error_;
        // Cleared so that a later wait does not throw it again.
        error_ = nullptr;
        std::rethrow_exception(e);
    }
}

void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    // With 8 threads, 1000 items at grain 100 make min(10, 32) = 10 pieces.
    const size_t pieces = std::min<size_t>(std::max<size_t>(1, count / grain), size_t{threadCount()} * 4);
    if (pieces <= 1 || threadCount() == 1) {
        body(0, count);
        return;
    }
    TaskGroup group;
    for (size_t k = 0; k < pieces; ++k) {
        // Neighbours share a bound, so nothing is skipped or done twice: 10 items in 3 pieces give
        // 0-3, 3-6 and 6-10.
        const size_t begin = count * k / pieces, end = count * (k + 1) / pieces;
        group.run([&body, begin, end] { body(begin, end); });
    }
    group.wait();
}

}  // namespace qvl
