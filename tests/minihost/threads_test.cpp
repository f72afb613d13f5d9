/*
 * Tests the host service that spreads a callback's iterations over a pool of threads. Iteration i
 * runs on thread i modulo the pool size, and the calling thread itself acts as thread 0. Most
 * checks pass a Record as the context, let the callback fill one slot per index, and compare the
 * slots after the call returns. Other cases cover worker lifetime, error and exception codes,
 * nested calls and concurrent callers. The pool size is shared state, so the fixture resets it
 * after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "minihost/services.h"

using namespace minihost;

namespace {

// Evidence from one IterateOnThreads call, with one slot per index. Construct it on the thread
// that will make the call, because caller is captured at construction.
struct Record {
    std::thread::id caller = std::this_thread::get_id();
    // Atomic so that an index wrongly run twice, perhaps on two threads at once, is still counted
    // properly. The plain vectors below rely on each index having a single writer.
    std::vector<std::atomic<int>> runs;
    std::vector<int32_t> threadOf;
    std::vector<std::thread::id> idOf;
    std::atomic<int> badN{0};
    int32_t expectedN;

    // n must be the resolved number of iterations, not -1, since it sizes the vectors and is what
    // the callback's n is compared with.
    explicit Record(int32_t n)
        : runs(static_cast<size_t>(n)), threadOf(static_cast<size_t>(n)), idOf(static_cast<size_t>(n)), expectedN(n) {}

    // Writes to slot i without a bounds check, so i must lie in [0, n) of the Record passed as
    // context.
    static HostError Callback(void* context, int32_t thread, int32_t i, int32_t n) {
        auto* r = static_cast<Record*>(context);
        if (n != r->expectedN) r->badN++;
        r->runs[static_cast<size_t>(i)]++;
        r->threadOf[static_cast<size_t>(i)] = thread;
        r->idOf[static_cast<size_t>(i)] = std::this_thread::get_id();
        return 0;
    }
};

class ThreadsTest : public ::testing::Test {
protected:
    // Zero restores the default size, taken from the hardware.
    void TearDown() override { SetThreadCount(0); }
    const HostUtilityServices* utils_ = UtilityServices();
};

TEST_F(ThreadsTest, EveryIndexOnceAndIndexZeroOnTheCaller) {
    for (int32_t threads : {1, 3, 8}) {
        SetThreadCount(threads);
        for (int32_t count : {-1, 1, 2, 7, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, count " + std::to_string(count));
            // A count of -1 means one iteration per pool thread, so with 3 threads the record
            // needs 3 slots.
            const int32_t n = count == -1 ? threads : count;
            Record record(n);
            ASSERT_EQ(utils_->IterateOnThreads(count, &record, Record::Callback), 0);
            EXPECT_EQ(record.badN, 0);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(record.runs[static_cast<size_t>(i)], 1) << i;
                // With 3 threads and 7 iterations, indices 0, 3 and 6 belong to thread 0, 1 and 4
                // to thread 1, and 2 and 5 to thread 2.
                EXPECT_EQ(record.threadOf[static_cast<size_t>(i)], i % threads) << i;
                // The same thread index is the same thread.
                EXPECT_EQ(record.idOf[static_cast<size_t>(i)], record.idOf[static_cast<size_t>(i % threads)]) << i;
            }
            EXPECT_EQ(record.idOf[0], record.caller);
        }
    }
}

TEST_F(ThreadsTest, WorkersPersistBetweenCalls) {
    // A count kept by each thread itself: a new thread would start again at 1
    // (thread ids alone could be reused by a new thread).
    static thread_local int visits = 0;
    // Without captures, the lambda converts to the plain function pointer the service takes; it
    // can still use visits, which has static storage.
    auto visit = [](void* context, int32_t, int32_t i, int32_t) -> HostError {
        static_cast<int*>(context)[i] = ++visits;
        return 0;
    };
    SetThreadCount(4);
    int seen[4] = {};
    ASSERT_EQ(utils_->IterateOnThreads(4, seen, visit), 0);
    // Taken as a baseline rather than assumed to be 1, because the calling thread keeps its count
    // if the test is repeated in the same process.
    const std::vector<int> first(seen, seen + 4);
    for (int round = 1; round <= 10; ++round) {
        ASSERT_EQ(utils_->IterateOnThreads(4, seen, visit), 0);
        // Four iterations on four threads give each thread one visit per call, so after round 3
        // each slot is exactly 3 above its baseline.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(seen[i], first[static_cast<size_t>(i)] + round) << i;
    }
}

TEST_F(ThreadsTest, CountMinusOneIsThePoolSize) {
    SetThreadCount(0);
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    EXPECT_EQ(ThreadCount(), static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
    Record record(ThreadCount());
    EXPECT_EQ(utils_->IterateOnThreads(-1, &record, Record::Callback), 0);
    EXPECT_EQ(record.badN, 0);
}

TEST_F(ThreadsTest, FirstErrorByIndexAndExceptionsBecomeCodes) {
    SetThreadCount(4);
    // Index 5 returns 105, 7 throws and 9 returns 109. Indices 5 and 7 fall on different threads,
    // so either may fail first in time; the result must still be 105, the lowest failing index.
    // The rounds repeat to vary the timing.
    auto failing = [](void*, int32_t, int32_t i, int32_t) -> HostError {
        if (i == 5 || i == 9) return 100 + i;
        if (i == 7) throw std::runtime_error("worker fault");
        return 0;
    };
    std::atomic<int> ran{0};
    struct Context {
        std::atomic<int>* ran;
    } context{&ran};
    auto counting = [](void* c, int32_t thread, int32_t i, int32_t n) -> HostError {
        // Counted before the throw, so index 3 is included in the 8 expected below.
        static_cast<Context*>(c)->ran->fetch_add(1);
        if (i == 3) throw std::bad_alloc();
        (void)thread;
        (void)n;
        return 0;
    };
    for (int round = 0; round < 20; ++round)
        EXPECT_EQ(utils_->IterateOnThreads(12, nullptr, failing), 105);
    EXPECT_EQ(utils_->IterateOnThreads(8, &context, counting), kHostErrMemory);
    EXPECT_EQ(ran, 8); // the others still ran
    // Throws an int, which is not a std::exception, so the service has to catch more than the
    // standard types.
    auto throwing = [](void*, int32_t, int32_t, int32_t) -> HostError { throw 1; };
    EXPECT_EQ(utils_->IterateOnThreads(-1, nullptr, throwing), kHostErrException);
}

TEST_F(ThreadsTest, EdgeCountsAndNestedCalls) {
    SetThreadCount(3);
    // The callback would write through its null context, so a count of zero must return without
    // calling it.
    EXPECT_EQ(utils_->IterateOnThreads(0, nullptr, Record::Callback), 0);
    EXPECT_EQ(utils_->IterateOnThreads(-2, nullptr, Record::Callback), kHostErrParam);
    EXPECT_EQ(utils_->IterateOnThreads(4, nullptr, nullptr), kHostErrParam);

    // A callback that iterates again runs the inner loop on its own thread.
    struct Outer {
        const HostUtilityServices* utils;
        std::atomic<int> inner{0};
    } outer{utils_};
    auto inner = [](void* c, int32_t, int32_t, int32_t) -> HostError {
        static_cast<Outer*>(c)->inner.fetch_add(1);
        return 0;
    };
    // Static so that the captureless lambda below can name it.
    static HostThreadCallback innerCallback = inner;
    auto nested = [](void* c, int32_t, int32_t, int32_t) -> HostError {
        return static_cast<Outer*>(c)->utils->IterateOnThreads(5, c, innerCallback);
    };
    // Three outer iterations, one per pool thread, each run 5 inner ones: 3 * 5 = 15. The counter
    // is atomic because the outer iterations run on different threads.
    EXPECT_EQ(utils_->IterateOnThreads(-1, &outer, nested), 0);
    EXPECT_EQ(outer.inner, 15);
}

TEST_F(ThreadsTest, ConcurrentCallersTakeTurns) {
    SetThreadCount(4);
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            // Each caller builds its own Record per round, so an iteration lost or repeated when
            // calls overlap shows up as a slot that is not 1. Failures go into an atomic counter,
            // which is checked after the joins.
            for (int round = 0; round < 50; ++round) {
                Record record(10);
                if (UtilityServices()->IterateOnThreads(10, &record, Record::Callback) != 0) failures++;
                for (auto& runs : record.runs)
                    if (runs != 1) failures++;
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
