#include "plate_frames.h"

#include <algorithm>

#include "../failure.h"

namespace lattifold::editor {

namespace {

PlateOptions Held(long long offset) {
    PlateOptions options;
    options.offset = offset;
    options.hold = true;
    return options;
}

// How much the frames kept around the present one may take.
constexpr double kKeptBytes = 512.0 * (1 << 20);

} // namespace

PlateFrames::PlateFrames(const std::string& input, long long offset) : plate_(input, "", Held(offset)) {
    if (plate_.kind() == PlateKind::Pipe) Fail("the editor shows a plate's files, not raw frames on standard input");
    frames_ = plate_.OutputFrames();
    if (!frames_) return; // a still: read once, nothing around it
    const Size size = plate_.FrameSize();
    // Frames of 8 bits and more: plan for 16 bytes a pixel at most.
    const double frameBytes = 16.0 * size.width * size.height;
    const long long keep = std::clamp(static_cast<long long>(kKeptBytes / frameBytes), 3LL, 24LL);
    ahead_ = keep * 2 / 3;
    behind_ = keep - 1 - ahead_;
    reader_ = std::thread([this] { Work(); });
}

PlateFrames::~PlateFrames() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wanted_.notify_all();
    plate_.Cancel();
    if (reader_.joinable()) reader_.join();
}

long long PlateFrames::Clamped(long long frame) const {
    return frames_ ? std::clamp(frame, frames_->first, frames_->last) : frame;
}

std::shared_ptr<const PlateFrame> PlateFrames::At(long long frame) {
    frame = Clamped(frame);
    std::shared_ptr<const PlateFrame> shown;
    {
        const std::lock_guard guard(lock_);
        if (const auto kept = kept_.find(frame); kept != kept_.end()) shown = kept->second;
    }
    if (!shown) shown = plate_.Read(frame);
    shown = plate_.Use(std::move(shown));
    {
        const std::lock_guard guard(lock_);
        kept_[frame] = shown;
        centre_ = frame;
        ++moves_;
        // Only the frames around the present one stay.
        for (auto it = kept_.begin(); it != kept_.end();)
            it = it->first < frame - behind_ || it->first > frame + ahead_ ? kept_.erase(it) : std::next(it);
    }
    wanted_.notify_all();
    return shown;
}

void PlateFrames::Work() {
    std::unique_lock guard(lock_);
    uint64_t seen = 0;
    for (;;) {
        wanted_.wait(guard, [&] { return stopping_ || moves_ != seen; });
        if (stopping_) return;
        seen = moves_;
        const long long centre = centre_;
        // The frames that follow first (playing and scrubbing forward), then those before.
        for (long long step = 1; step <= std::max(ahead_, behind_) && !stopping_ && seen == moves_; ++step) {
            for (const long long frame : {centre + step, centre - step}) {
                if ((frame > centre && step > ahead_) || (frame < centre && step > behind_)) continue;
                if (frame != Clamped(frame) || kept_.count(frame)) continue;
                guard.unlock();
                std::shared_ptr<const PlateFrame> read;
                try {
                    read = plate_.Read(frame);
                } catch (...) {
                    // Shown when the frame is asked for, as its own error.
                }
                guard.lock();
                if (stopping_) return;
                if (read && seen == moves_) kept_.emplace(frame, std::move(read));
            }
        }
    }
}

} // namespace lattifold::editor
