// How the engine reports progress and learns that it should stop, without
// knowing anything of the host.
#pragma once

#include <cstdint>

namespace Deform {

// Callers set the total of their share before a run of work, then call
// CheckAbort and Step after each item and return the first non-zero result
// unchanged.
class TProgress {
public:
    TProgress() = default;
    TProgress(const TProgress&) = default;
    TProgress& operator=(const TProgress&) = default;

    virtual ~TProgress() = default;
    virtual void SetTotal(int n) { total = n; }
    virtual void SetCurrent(int n) { current = n; }
    virtual int Step() {
        ++current;
        return 0;
    }
    virtual int CheckAbort() { return 0; }

    int32_t current = 0; // steps done
    int32_t total = 0;   // steps expected
};

// A worker's share of items reported as its work gets on: CheckAbort, then
// Step, for each item not yet reported up to a count.
struct TShareReport {
    explicit TShareReport(TProgress* progress_) : progress(progress_) {}

    // The first non-zero result, at once.
    int32_t UpTo(int64_t count) {
        for (; reported < count; ++reported) {
            if (const int32_t result = progress->CheckAbort()) return result;
            if (const int32_t result = progress->Step()) return result;
        }
        return 0;
    }

    TProgress* progress;
    int64_t reported = 0;
};

} // namespace Deform
