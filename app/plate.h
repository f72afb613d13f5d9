// INPUT, wherever a subcommand takes one, is a plate: a still image, an image
// sequence (one frame number in the file name: %04d, %d or a run of #, each #
// a digit), a movie the image library opens through its ffmpeg reader (its
// subimages are its frames, the first is frame 0), or "-" for raw frames on
// standard input. Output frame N is drawn from plate frame N + the offset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "image_io.h"
#include "minihost/image.h"

// Raw frames on a pipe: R, G, B, A, each little-endian, straight colour;
// 16-bit channels run 0..65535 and float ones 0..1 nominal.
enum class RawPixel { Rgba8, Rgba16, RgbaF32 };
// "rgba8", "rgba16" or "rgbaf32"; a usage error naming the option otherwise.
RawPixel ParseRawPixel(const std::string& name);
// The layout that carries a picture of this depth without loss; `bits`, a
// float picture's levels from a 16-bit source (PictureInfo::bits), go as 16.
RawPixel RawPixelOf(minihost::Depth depth, int bits = 0);

enum class PlateKind { Still, Sequence, Movie, Pipe };

// One plate frame, as a render takes it.
struct PlateFrame {
    minihost::Image image;
    PictureInfo file;     // what its file held beyond the pixels
    std::string name;     // its file ("standard input" for raw frames), for messages
    long long number = 0; // the plate frame it is
    std::string note;     // said when the frame is used: a frame held for a missing one
};

// The input's file name without its frame number and extension, for names
// made beside it: shot.%04d.exr and shot.####.exr give "shot", photo.jpg "photo".
std::string PlateStem(const std::string& input);

// The plate frame shown at `seconds`: the whole frames in seconds x rate.
long long FrameAtTime(double seconds, double frameRate);

class Plate {
public:
    // `depth` as --depth. A pattern holding two frame numbers, raw frames
    // without --size and --pixel, and bad options are usage errors; a plate
    // that cannot be opened throws Failure naming it.
    Plate(const std::string& input, const std::string& depth, const PlateOptions& options);
    ~Plate();
    Plate(const Plate&) = delete;
    Plate& operator=(const Plate&) = delete;

    PlateKind kind() const { return kind_; }
    const std::string& input() const { return input_; }
    long long offset() const { return options_.offset; }
    // Movies and raw frames are read in order, on one thread.
    bool sequential() const { return kind_ == PlateKind::Movie || kind_ == PlateKind::Pipe; }
    // The plate frames there are: a sequence's lowest and highest number on
    // disk, a movie's 0 to its last; none for a still or raw frames.
    std::optional<FrameRange> PlateFrames() const { return frames_; }
    // The output frames those draw (from 0): the plate frames less the offset.
    std::optional<FrameRange> OutputFrames() const;
    // A movie's own frame rate; 0 when it names none, and for other plates.
    double MovieFrameRate() const { return movieRate_; }
    // The file plate frame n comes from: a sequence's name of it, else the input.
    std::string FileOf(long long plateFrame) const;
    // The size of the plate's frames, from the first there is (for raw
    // frames, --size); read from its header only.
    Size FrameSize() const;

    // Reads the plate frame that output frame N draws. A missing one throws
    // Failure naming its file, unless --missing hold finds an earlier one
    // (its note says so). Thread-safe; movies and raw frames must be read in
    // increasing order. `endIsNone`: raw frames ending where a frame would
    // begin give null, not a failure.
    std::shared_ptr<const PlateFrame> Read(long long frame, bool endIsNone = false);
    // Each frame, in the order used: refused when its size is not the first
    // used frame's, converted to the first's depth where it differs, its note
    // said on standard error.
    std::shared_ptr<const PlateFrame> Use(std::shared_ptr<const PlateFrame> frame);
    // The plate frames output frames `first` to `last` draw that are not
    // there (for a movie, those past its end): how many, and the files of
    // the first `listed` of them.
    struct Absent {
        long long count = 0;
        long long firstFrame = -1; // the output frame of the first
        std::vector<std::string> files;
    };
    Absent AbsentFrames(long long first, long long last, size_t listed) const;
    // Whether --missing hold has an earlier frame to draw for output frame N.
    bool CanHold(long long frame) const;

    // Makes a read waiting on standard input give up (Interrupted).
    void Cancel() { cancelled_ = true; }

private:
    struct Sequence;
    struct Movie;
    struct Pipe;
    std::shared_ptr<const PlateFrame> ReadFile(const std::string& file, long long number) const;
    std::shared_ptr<const PlateFrame> ReadSequence(long long wanted, long long frame);
    std::shared_ptr<const PlateFrame> ReadMovie(long long wanted, long long frame);
    std::shared_ptr<const PlateFrame> ReadPipe(long long wanted, long long frame, bool endIsNone);
    std::string MissingMessage(long long wanted) const;

    std::string input_;
    std::string depth_;
    PlateOptions options_;
    PlateKind kind_ = PlateKind::Still;
    std::optional<FrameRange> frames_;
    double movieRate_ = 0;
    std::unique_ptr<Sequence> sequence_;
    std::unique_ptr<Movie> movie_;
    std::unique_ptr<Pipe> pipe_;
    std::mutex still_;
    std::shared_ptr<const PlateFrame> stillFrame_;
    std::atomic<bool> cancelled_{false};
    struct Used {
        int32_t width, height;
        minihost::Depth depth;
        std::string name;
    };
    std::optional<Used> first_;
    std::optional<Size> sizeGiven_; // --size, which every frame must have
};

// Reads a plate's frames ahead of their use on threads of its own, so that a
// sequence costs little more than a still while frames render and others are
// written. Frames come out in order, checked by Plate::Use.
class PlateReadAhead {
public:
    // The output frames `first` to `last`, less those `skip` passes over;
    // `open`: raw frames until standard input ends. threads 0: each frame is
    // read when it is taken.
    PlateReadAhead(Plate& plate, long long first, long long last, bool open, std::function<bool(long long)> skip,
                   int threads);
    ~PlateReadAhead();
    PlateReadAhead(const PlateReadAhead&) = delete;
    PlateReadAhead& operator=(const PlateReadAhead&) = delete;

    struct Taken {
        long long frame; // the output frame
        std::shared_ptr<const PlateFrame> plate;
    };
    // The next frame; none once the frames, or an open input, ended. A
    // frame that failed to read throws here, in its turn.
    std::optional<Taken> Next();

private:
    struct Slot {
        long long frame = 0;
        std::shared_ptr<const PlateFrame> plate;
        std::exception_ptr error;
        bool done = false;
    };
    std::optional<long long> Claim();
    void Work();
    void Stop() noexcept;

    Plate& plate_;
    long long cursor_;
    const long long last_;
    const bool open_;
    const std::function<bool(long long)> skip_;
    const size_t ahead_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Slot> slots_; // claimed, in order: being read or ready
    bool exhausted_ = false; // no frame left to claim
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Readers for an animation on `threads` workers: none on one thread; one for
// plates read in order; a few for a sequence, whose files decode side by side.
int PlateReaderThreads(const Plate& plate, int threads);

// Raw frames to standard output: the picture converted to `pixel`, rows top
// to bottom. A closed pipe fails naming standard output.
void WriteRawFrame(const minihost::Image& picture, RawPixel pixel, int bits = 0);
