/*
 * Runs queued jobs on a fixed set of threads: Push appends under the lock, and idle threads in
 * Work take from the front.
 */
#include "frame_writers.h"

FrameWriters::FrameWriters(int threads) {
    try {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // ends the program, so those already started are joined here.
        Stop();
        throw;
    }
}

FrameWriters::~FrameWriters() { Stop(); }

void FrameWriters::Stop() noexcept {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void FrameWriters::Push(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void FrameWriters::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run with the lock released, so other threads can take jobs meanwhile.
        job(); // a packaged task: its failure goes to its future
    }
}
