// Ctrl-C and the progress bar.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// SIGINT, SIGTERM and SIGHUP ask the render to stop (through the host's abort
// hook); a second one removes the temporary output files and exits at once
// with 128 + the first signal's number.
void InstallInterruptHandler();
// The exit status of a stopped command: 128 + the signal (130 for Ctrl-C).
int InterruptStatus() noexcept;
bool InterruptRequested() noexcept;
// The flag the host polls while rendering (RenderOptions::stop).
const std::atomic<int32_t>* InterruptFlag() noexcept;
// Throws Interrupted when a stop was asked for.
void ThrowIfInterrupted();

// One line on standard error, redrawn in place, only when it is a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar(); // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // fraction 0..1; `detail` is shown after the percentage.
    void Show(double fraction, const std::string& detail = {});

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    int lastPermille_ = -1;
    std::chrono::steady_clock::time_point last_{};
};
