// IterateOnThreads: a persistent pool of workers. Thread t of T runs indices
// t, t + T, ...; thread 0 is the caller, so index 0 may call the services.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "minihost/services.h"
#include "threads_pool.h"

namespace minihost {
namespace {

constexpr int32_t kMaxThreads = 1024;

std::atomic<int32_t> gRequestedThreads{0}; // 0: the hardware threads

thread_local bool tIterating = false; // the thread is inside an iteration

int32_t Resolve(int32_t n) {
    if (n > 0)
        return std::min(n, kMaxThreads);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? static_cast<int32_t>(std::min<unsigned>(hardware, kMaxThreads)) : 1;
}

class Pool {
public:
    ~Pool() { Stop(); }

    HostError Iterate(int32_t count, void* context, HostThreadCallback callback) {
        if (!callback || count < -1)
            return kHostErrParam;
        if (tIterating) {
            // A nested call from a callback: the pool is busy with the outer one.
            const int32_t n = count == -1 ? 1 : count;
            Job inner{context, callback, n, 1};
            for (int32_t i = 0; i < n; ++i)
                inner.Record(i, Invoke(inner, 0, i));
            return inner.firstError;
        }
        std::lock_guard call(callLock_);
        Resize(Resolve(gRequestedThreads.load()));
        const int32_t threads = static_cast<int32_t>(workers_.size()) + 1;
        const int32_t n = count == -1 ? threads : count;
        if (n == 0)
            return 0;
        Job job{context, callback, n, std::min(threads, n)};
        {
            std::lock_guard guard(lock_);
            job_ = &job;
            pending_ = job.threads - 1;
            ++generation_;
        }
        wake_.notify_all();
        RunShare(job, 0);
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return pending_ == 0; });
        job_ = nullptr;
        return job.firstError;
    }

private:
    struct Job {
        void* context;
        HostThreadCallback callback;
        int32_t n;
        int32_t threads;
        std::mutex resultLock;
        int32_t firstIndex = -1;
        HostError firstError = 0;

        Job(void* c, HostThreadCallback f, int32_t count, int32_t t) : context(c), callback(f), n(count), threads(t) {}

        // Keeps the error of the lowest failing index, whatever order they finish in.
        void Record(int32_t i, HostError err) {
            if (!err)
                return;
            std::lock_guard guard(resultLock);
            if (firstIndex < 0 || i < firstIndex) {
                firstIndex = i;
                firstError = err;
            }
        }
    };

    static HostError Invoke(const Job& job, int32_t thread, int32_t i) {
        try {
            return job.callback(job.context, thread, i, job.n);
        } catch (const std::bad_alloc&) {
            return kHostErrMemory;
        } catch (...) {
            return kHostErrException;
        }
    }

    static void RunShare(Job& job, int32_t thread) {
        tIterating = true;
        for (int32_t i = thread; i < job.n; i += job.threads)
            job.Record(i, Invoke(job, thread, i));
        tIterating = false;
    }

    void Work(int32_t thread) {
        uint64_t seen = 0;
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            Job* job = job_;
            if (!job || thread >= job->threads)
                continue;
            guard.unlock();
            RunShare(*job, thread);
            guard.lock();
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    // Called with callLock_ held and no job running.
    void Resize(int32_t threads) {
        if (static_cast<int32_t>(workers_.size()) + 1 == threads)
            return;
        Stop();
        stopping_ = false;
        for (int32_t t = 1; t < threads; ++t)
            workers_.emplace_back([this, t] { Work(t); });
    }

    void Stop() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& w : workers_)
            w.join();
        workers_.clear();
    }

    std::mutex callLock_; // one iteration at a time
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
    uint64_t generation_ = 0;
    Job* job_ = nullptr;
    int32_t pending_ = 0;
    bool stopping_ = false;
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

} // namespace

HostError IterateOnThreads(int32_t count, void* context, HostThreadCallback callback) {
    return ThePool().Iterate(count, context, callback);
}

void SetThreadCount(int32_t n) { gRequestedThreads.store(std::max(n, 0)); }

int32_t ThreadCount() { return Resolve(gRequestedThreads.load()); }

} // namespace minihost
