#include "progress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "atomic_file.h"
#include "failure.h"
#include "minihost/services.h"

namespace {

std::atomic<int32_t> gInterrupt{0};
std::atomic<int> gSignal{0}; // the first stop signal, for the exit status
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Ctrl-C, a kill (SIGTERM) and a closed terminal (SIGHUP) all stop the work
// the same way: the first asks the render to stop and lets the command
// unwind, removing its temporary files; a second one exits at once.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int sig) {
    int none = 0;
    gSignal.compare_exchange_strong(none, sig);
    if (gInterrupt.exchange(1) != 0) {
        RemoveTemporaryFiles();
        _exit(128 + gSignal.load());
    }
    minihost::RequestStop();
}

} // namespace

void InstallInterruptHandler() {
    for (const int sig : kStopSignals) {
        // A shell that started us with a signal ignored (SIGINT for a
        // background job, SIGHUP under nohup) keeps it so.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        for (const int other : kStopSignals)
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

int InterruptStatus() noexcept {
    const int sig = gSignal.load();
    return sig ? 128 + sig : ExitInterrupted;
}

bool InterruptRequested() noexcept { return gInterrupt.load() != 0; }
const std::atomic<int32_t>* InterruptFlag() noexcept { return &gInterrupt; }

void ThrowIfInterrupted() {
    if (InterruptRequested()) throw Interrupted();
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void ProgressBar::Show(double fraction, const std::string& detail) {
    if (!enabled_) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int permille = static_cast<int>(fraction * 1000);
    const auto now = std::chrono::steady_clock::now();
    // Redraw at most 20 times a second, and only when something changed.
    if (permille == lastPermille_ || (drawn_ && now - last_ < std::chrono::milliseconds(50) && permille < 1000)) return;
    lastPermille_ = permille;
    last_ = now;
    constexpr int kWidth = 30;
    const int filled = permille * kWidth / 1000;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(stderr, "\r\033[K%s [%s] %3d%%%s%s", label_.c_str(), bar.c_str(), permille / 10,
                 detail.empty() ? "" : "  ", detail.c_str());
    std::fflush(stderr);
    drawn_ = true;
}
