// The threads the host side works on: one pool per process, as many workers
// as the machine has cores (QVL_THREADS sets another count; 1 works on the
// calling thread alone). Work is given as independent tasks; a TaskGroup
// waits for the tasks it started and passes on the first exception one of
// them threw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace qvl {

// A task may start tasks of its own but must not wait for them: a worker
// that waits holds its place in the pool.

// Workers of the pool (at least 1).
unsigned threadCount();

class TaskGroup {
  public:
    TaskGroup() = default;
    ~TaskGroup();  // waits; an exception not yet passed on is dropped
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs task on a worker (or at once on this thread when the pool has a
    // single worker).
    void run(std::function<void()> task);
    // Waits for every task started; rethrows the first exception.
    void wait();

  private:
    void done(std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable idle_;
    size_t pending_ = 0;
    std::exception_ptr error_;
};

// Calls body(begin, end) for consecutive pieces of [0, count), at least
// `grain` items each, on the pool's workers; returns when all are done.
void parallelFor(size_t count, size_t grain, const std::function<void(size_t begin, size_t end)>& body);

}  // namespace qvl
