// A hang guard for long test loops: one thread that aborts the whole program
// with a message when a piece of work runs past its bound, so that a hang is
// reported as what hung rather than as a test-run timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace reliability {

// Counts are kept small under ThreadSanitizer, whose run of this area must stay quick.
#if defined(__SANITIZE_THREAD__)
#define LATTIFOLD_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LATTIFOLD_THREAD_SANITIZER 1
#endif
#endif
#ifndef LATTIFOLD_THREAD_SANITIZER
#define LATTIFOLD_THREAD_SANITIZER 0
#endif
constexpr bool kThreadSanitizer = LATTIFOLD_THREAD_SANITIZER;

// A count from the environment (a positive integer), else `fallback`.
inline unsigned long CountFromEnvironment(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // While armed, `what` must finish within the bound.
    void Arm(std::string what) {
        std::lock_guard lock(mutex_);
        what_ = std::move(what);
        deadline_ = std::chrono::steady_clock::now() + bound_;
        armed_ = true;
        wake_.notify_one();
    }
    void Disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

    // Arms for the lifetime of the guard.
    class Scope {
    public:
        Scope(Watchdog& dog, std::string what) : dog_(dog) { dog_.Arm(std::move(what)); }
        ~Scope() { dog_.Disarm(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Watchdog& dog_;
    };

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            if (!armed_) {
                wake_.wait(lock);
                continue;
            }
            const auto deadline = deadline_;
            if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ && !quit_ &&
                deadline_ == deadline) {
                std::fprintf(stderr, "HANG: %s ran longer than %lld s\n", what_.c_str(),
                             static_cast<long long>(bound_.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    const std::chrono::seconds bound_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace reliability
