// Threads that write an animation's frames while the next ones render. Each
// frame is still written to a temporary file and renamed; a stop request makes
// the writes in progress throw Interrupted and discard their files, so only
// whole frames stay.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class FrameWriters {
public:
    explicit FrameWriters(int threads);
    // Drops the writes not yet begun and waits for those in progress.
    ~FrameWriters();
    FrameWriters(const FrameWriters&) = delete;
    FrameWriters& operator=(const FrameWriters&) = delete;

    // Runs `write` on a writer thread; the future holds its result or failure.
    template <class R> std::future<R> Write(std::function<R()> write) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(write));
        std::future<R> done = task->get_future();
        Push([task] { (*task)(); });
        return done;
    }

private:
    void Push(std::function<void()> job);
    void Stop() noexcept;
    void Work();

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
