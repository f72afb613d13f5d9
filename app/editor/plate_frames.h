// The editor's plate: the frame shown at the present time, and the frames
// around it, read ahead on a thread of their own so that scrubbing finds them
// waiting and nothing the session does waits on a file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../plate.h"

namespace lattifold::editor {

class PlateFrames {
public:
    // A still, a sequence or a movie (raw frames have no frames to scrub:
    // refused). Frames missing from a sequence show the nearest earlier one.
    PlateFrames(const std::string& input, long long offset);
    ~PlateFrames();
    PlateFrames(const PlateFrames&) = delete;
    PlateFrames& operator=(const PlateFrames&) = delete;

    const Plate& plate() const { return plate_; }
    // The timeline's frames: the plate's, from its first; none for a still.
    std::optional<FrameRange> Frames() const { return frames_; }
    // The plate frame output frame N shows (before the first: the first;
    // after the last: the last), kept or read now; then the frames around it
    // are read ahead. Not thread-safe: one caller (the session) at a time.
    std::shared_ptr<const PlateFrame> At(long long frame);

private:
    long long Clamped(long long frame) const;
    void Work();

    Plate plate_;
    std::optional<FrameRange> frames_;
    std::mutex lock_;
    std::condition_variable wanted_;
    std::map<long long, std::shared_ptr<const PlateFrame>> kept_;
    long long centre_ = 0;
    uint64_t moves_ = 0; // counts the changes of centre_
    long long ahead_ = 6, behind_ = 3;
    bool stopping_ = false;
    std::thread reader_;
};

} // namespace lattifold::editor
