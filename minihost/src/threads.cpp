// IterateOnThreads: a persistent pool of workers. Thread t of T runs indices
// t, t + T, ...; thread 0 is the caller, so index 0 may call the services
// (every index may while an EveryWorkerReports lives).
#include <algorithm>
#include <atomic>
#include <chrono>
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
std::atomic<bool> gEveryWorkerReports{false};

thread_local bool tIterating = false; // the thread is inside an iteration

int32_t Resolve(int32_t n) {
    if (n > 0) return std::min(n, kMaxThreads);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? static_cast<int32_t>(std::min<unsigned>(hardware, kMaxThreads)) : 1;
}

// Workers and the caller spin a short while before they block: a frame
// dispatches twice, and between its dispatches, and from one frame to the
// next (the host's set-up of the next, and the wait for the worker whose last
// band ends last), there is usually less than this. A sleep and a wake-up
// cost tens of microseconds each, and a frame of 1920 x 1080 draws in a few
// hundred: at 50 microseconds the workers slept between most frames.
constexpr auto kSpin = std::chrono::microseconds(250);

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() or the time is up; true when ready. The spin yields
// now and then: on a busy machine a thread that only spins would hold a core
// that one of the same job's threads is waiting for.
template <class Ready> bool SpinFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            Pause();
        }
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

class Pool {
public:
    ~Pool() { Stop(); }

    HostError Iterate(int32_t count, void* context, HostThreadCallback callback) {
        if (!callback || count < -1) return kHostErrParam;
        if (tIterating) {
            // A nested call from a callback: the pool is busy with the outer one.
            const int32_t n = count == -1 ? 1 : count;
            Job inner{context, callback, n, 1};
            for (int32_t i = 0; i < n; ++i)
                inner.Record(i, Invoke(inner, 0, i));
            return inner.firstError;
        }
        std::lock_guard call(callLock_);
        const int32_t threads = Resize(Resolve(gRequestedThreads.load()));
        const int32_t n = count == -1 ? threads : count;
        if (n == 0) return 0;
        Job job{context, callback, n, std::min(threads, n)};
        job.everyWorkerReports = gEveryWorkerReports.load(std::memory_order_relaxed);
        if (job.threads == 1) {
            RunShare(job, 0);
            return job.firstError;
        }
        job_ = &job;
        pending_.store(job.threads - 1, std::memory_order_relaxed);
        // One word carries the generation and how many threads take part, so a
        // worker left out never reads the job, which lives only for this call.
        const uint64_t word = ((word_.load(std::memory_order_relaxed) >> kThreadBits) + 1) << kThreadBits |
                              static_cast<uint64_t>(job.threads);
        word_.store(word, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            { std::lock_guard guard(lock_); }
            wake_.notify_all();
        }
        RunShare(job, 0);
        const auto finished = [&] { return pending_.load(std::memory_order_acquire) == 0; };
        if (!SpinFor(finished)) {
            std::unique_lock guard(doneLock_);
            callerWaiting_.store(true, std::memory_order_seq_cst);
            done_.wait(guard, [&] { return pending_.load(std::memory_order_seq_cst) == 0; });
            callerWaiting_.store(false, std::memory_order_relaxed);
        }
        job_ = nullptr;
        return job.firstError;
    }

private:
    static constexpr int kThreadBits = 11; // holds kMaxThreads
    static_assert(kMaxThreads < (1 << kThreadBits));

    struct Job {
        void* context;
        HostThreadCallback callback;
        int32_t n;
        int32_t threads;
        std::mutex resultLock;
        bool everyWorkerReports = false; // every iteration is told it runs on thread 0
        int32_t firstIndex = -1;
        HostError firstError = 0;

        Job(void* c, HostThreadCallback f, int32_t count, int32_t t) : context(c), callback(f), n(count), threads(t) {}

        // Keeps the error of the lowest failing index, whatever order they finish in.
        void Record(int32_t i, HostError err) {
            if (!err) return;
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
        const int32_t told = job.everyWorkerReports ? 0 : thread;
        for (int32_t i = thread; i < job.n; i += job.threads)
            job.Record(i, Invoke(job, told, i));
        tIterating = false;
    }

    void Work(int32_t thread, uint64_t seen) {
        const auto changed = [&] {
            return stopping_.load(std::memory_order_acquire) ||
                   word_.load(std::memory_order_seq_cst) >> kThreadBits != seen >> kThreadBits;
        };
        for (;;) {
            if (!SpinFor(changed)) {
                std::unique_lock guard(lock_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(guard, changed);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            seen = word_.load(std::memory_order_acquire);
            if (thread >= static_cast<int32_t>(seen & ((1u << kThreadBits) - 1))) continue;
            // The caller waits for this worker before it changes job_ again.
            RunShare(*job_, thread);
            if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                callerWaiting_.load(std::memory_order_seq_cst)) {
                { std::lock_guard guard(doneLock_); }
                done_.notify_one();
            }
        }
    }

    // Called with callLock_ held and no job running. Idle workers kept beyond
    // a smaller count measurably slowed other pools' work on the machine, so
    // the pool is made anew at the new count.
    // Without room for another thread (its stack, under an address-space
    // limit) the pool keeps the workers it could start: fewer threads, the
    // same pictures, rather than a failure blamed on the frame.
    // Returns the threads that take part: the caller and the workers.
    int32_t Resize(int32_t threads) {
        if (threads == wanted_) return static_cast<int32_t>(workers_.size()) + 1;
        Stop();
        stopping_.store(false);
        wanted_ = threads;
        // New workers start at the current generation: no job is running.
        const uint64_t seen = word_.load();
        try {
            workers_.reserve(static_cast<size_t>(threads));
            for (int32_t t = 1; t < threads; ++t)
                workers_.emplace_back([this, t, seen] { Work(t, seen); });
        } catch (const std::exception&) {
            // std::system_error (EAGAIN) or std::bad_alloc: as many as started
        }
        return static_cast<int32_t>(workers_.size()) + 1;
    }

    void Stop() {
        stopping_.store(true, std::memory_order_seq_cst);
        { std::lock_guard guard(lock_); }
        wake_.notify_all();
        for (std::thread& w : workers_)
            w.join();
        workers_.clear();
    }

    std::mutex callLock_; // one iteration at a time
    std::vector<std::thread> workers_;
    int32_t wanted_ = 1; // the count last asked for; fewer run when no more could start
    Job* job_ = nullptr;
    // Written by the caller, read by every waiting worker.
    alignas(64) std::atomic<uint64_t> word_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int32_t> sleepers_{0};
    // Counted down by the workers as they finish.
    alignas(64) std::atomic<int32_t> pending_{0};
    std::atomic<bool> callerWaiting_{false};
    std::mutex lock_; // guards the workers' sleep
    std::condition_variable wake_;
    std::mutex doneLock_; // guards the caller's sleep
    std::condition_variable done_;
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

EveryWorkerReports::EveryWorkerReports() { gEveryWorkerReports.store(true); }
EveryWorkerReports::~EveryWorkerReports() { gEveryWorkerReports.store(false); }

} // namespace minihost
