/*
 * Books the end of each crew task under one lock, keeps the error of the smallest key, and works
 * out band heights and share counts. launch() wraps the work so that a thrown error and a normal
 * end take the same path, and record() serves both it and fail().
 */
#include "host/compose/Schedule.h"

#include <algorithm>

namespace qvl::composite {

void Crew::launch(uint64_t key, Work work) {
    Work task = [this, key, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error) record(key, error);
            --running_;
            wake = wake_ || error || running_ == 0;
            wake_ = false;
        }
        // Outside the lock, so that the woken thread does not wait for
        // it; the crew outlives its tasks (group_ waits for them).
        if (wake) changed_.notify_all();
    };
    if (!single_) return group_.run(std::move(task));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) queue_.push_back(std::move(task));
}

void Crew::record(uint64_t key, std::exception_ptr error) {
    // On equal keys the error recorded first stays.
    if (error_ && key >= errorKey_) return;
    error_ = std::move(error);
    errorKey_ = key;
    stopAbove_.store(key);
}

void Crew::fail(uint64_t key, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(key, std::move(error));
    wake_ = true;
}

int64_t bandRowsFor(uint64_t bandBytes, uint64_t rowBytes, uint32_t chosen) {
    if (chosen != 0) return chosen;
    if (rowBytes == 0) return kMaxBandRows;
    // A band of 1 MiB with rows of 32 KiB gets 32 rows; a row larger than the band still gets 1.
    return std::clamp<int64_t>(static_cast<int64_t>(bandBytes / rowBytes), 1, kMaxBandRows);
}

size_t shareCount(uint64_t width, int64_t rows, uint32_t minPixels) {
    const uint64_t pixels = width * static_cast<uint64_t>(rows);
    const uint64_t least = minPixels != 0 ? minPixels : kSharePixels;
    // 4096 by 64 pixels at the default least of 16384 make 16 shares, fewer with fewer threads.
    return static_cast<size_t>(std::clamp<uint64_t>(pixels / least, 1, threadCount()));
}

}  // namespace qvl::composite
