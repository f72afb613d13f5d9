/*
 * Reads the input picture for each output frame from a still, a numbered file sequence, a movie or
 * raw frames on standard input, and writes raw frames to standard output. The Plate constructor
 * settles the kind; Read then adds the offset to an output frame number and passes the result to
 * that kind's reader, and Use holds the frame to the size and depth of the first. PlateReadAhead
 * runs Read on worker threads but hands frames over in frame order, calling Use on the taker's
 * side. The movie decoder, the pipe and the cached still each have their own lock.
 */
#include "plate.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include <OpenImageIO/imageio.h>

#include "failure.h"
#include "progress.h"

namespace fs = std::filesystem;
namespace oiio = OIIO;

namespace {

constexpr const char* kStandardInput = "standard input";

// True for whatever exists and is not a folder, pipes and devices included; a failed stat counts
// as no file.
bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// A file name with one frame number: the text around it, and its width.
struct SequenceName {
    std::string folder; // as written, with its last slash; empty for the working folder
    std::string prefix, suffix;
    int width = 0; // digits at least, zero-padded; 0 for %d

    // The width is a minimum: at width 4, 7 gives 0007 and 12345 stays whole. Callers pass n from
    // 0 up, since padding would put the zeros before a minus sign.
    std::string Name(long long n) const {
        std::string digits = std::to_string(n);
        if (digits.size() < static_cast<size_t>(width)) digits.insert(0, width - digits.size(), '0');
        return folder + prefix + digits + suffix;
    }
    // The frame a file name of the folder holds; only the name the pattern
    // itself gives that frame counts (shot.01001.exr is not frame 1001 of
    // shot.%04d.exr).
    std::optional<long long> Number(const std::string& name) const {
        // The length test comes first so that prefix and suffix cannot claim the same characters
        // and at least one is left for the number: with prefix "a." and suffix ".a", the name
        // "a.a" is refused.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::nullopt;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Twelve digits fit a long long with room to spare, so std::stoll below cannot throw on a
        // long run of digits in some unrelated file name.
        if (digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const long long n = std::stoll(digits);
        // Building the name again gives each frame exactly one file: under %d, 007 parses as 7 but
        // is written 7, so it is refused.
        if (Name(n) != folder + name) return std::nullopt;
        return n;
    }
};

// The frame number in the file name of `path`: %d, %0Nd or a run of N #
// (%% is a percent sign then). None when it holds none; two are a usage error.
std::optional<SequenceName> ParseSequence(const std::string& path) {
    // Scanning starts after the last slash, so a # or % in a folder name stays ordinary text.
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    SequenceName sequence;
    sequence.folder = path.substr(0, start);
    std::string literal;
    int numbers = 0;
    for (size_t i = start; i < path.size(); ++i) {
        const char c = path[i];
        // A width of -1 means no frame number starts here; 0 is a real width, that of %d.
        int width = -1;
        size_t end = i;
        if (c == '#') {
            end = path.find_first_not_of('#', i);
            if (end == std::string::npos) end = path.size();
            width = static_cast<int>(end - i);
            // Both number branches leave end on the last character of the number, because the
            // loop's ++i steps past it. For shot.####.exr the run is 5 to 8, the width 4, and
            // scanning goes on at 9.
            --end;
        } else if (c == '%' && i + 1 < path.size() && path[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        } else if (c == '%') {
            size_t j = i + 1;
            if (j < path.size() && path[j] == 'd') {
                width = 0;
                end = j;
            } else if (j < path.size() && path[j] == '0') {
                size_t k = j + 1;
                // At most two digits are taken after the 0, so %04d and %012d match. %0d and
                // %0100d do not, and fall through as literal text.
                while (k < path.size() && k - j <= 2 && std::isdigit(static_cast<unsigned char>(path[k])))
                    ++k;
                if (k > j + 1 && k < path.size() && path[k] == 'd') {
                    width = std::stoi(path.substr(j + 1, k - j - 1));
                    end = k;
                }
            }
        }
        // A % that starts no known form is kept as it is, and the characters after it are scanned
        // in their turn.
        if (width < 0) {
            literal += c;
            continue;
        }
        if (++numbers > 1) FailUsage(path + ": holds two frame numbers; a plate sequence has one (%04d, %d or ####)");
        sequence.prefix = literal;
        sequence.width = width;
        literal.clear();
        i = end;
    }
    // Without a number the caller goes back to the path as written, so the %% unescaping has no
    // effect on it.
    if (numbers == 0) return std::nullopt;
    sequence.suffix = literal;
    return sequence;
}

std::string Range(long long first, long long last) {
    return first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last);
}

// The image library's ffmpeg reader ("FFmpeg movie"), whatever its version calls it exactly.
bool IsMovieReader(const std::string& format) {
    std::string lower;
    for (const char c : format.substr(0, 6))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "ffmpeg";
}

// Raw channels, little-endian on any machine.
template <class T> T FromLittle(T v) {
    // Swapping bytes is its own inverse, so the same function serves reading in FromRawRow and
    // writing in ToRawRow.
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return v;
    } else {
        auto bytes = std::bit_cast<std::array<uint8_t, sizeof(T)>>(v);
        std::reverse(bytes.begin(), bytes.end());
        return std::bit_cast<T>(bytes);
    }
}

size_t RawChannelBytes(RawPixel pixel) { return pixel == RawPixel::Rgba8 ? 1 : pixel == RawPixel::Rgba16 ? 2 : 4; }

minihost::Depth DepthOf(RawPixel pixel) {
    return pixel == RawPixel::Rgba8    ? minihost::Depth::Bits8
           : pixel == RawPixel::Rgba16 ? minihost::Depth::Bits16
                                       : minihost::Depth::Float;
}

// One row of raw R, G, B, A values as the host's A, R, G, B.
template <class Raw, class PixelT> void FromRawRow(const uint8_t* bytes, int32_t width, PixelT* out) {
    for (int32_t x = 0; x < width; ++x, out += 4) {
        Raw v[4];
        // The values are copied out rather than read through a cast pointer, since the byte buffer
        // promises no alignment for Raw.
        std::memcpy(v, bytes + size_t(x) * 4 * sizeof(Raw), sizeof v);
        for (int k = 0; k < 4; ++k) {
            const Raw value = FromLittle(v[k]);
            PixelT channel;
            if constexpr (std::is_same_v<Raw, uint16_t> && std::is_same_v<PixelT, float>)
                channel = FloatOf16(value); // as a 16-bit file reads: every level kept
            else if constexpr (std::is_same_v<Raw, uint16_t>)
                channel = HostValueOf16(value);
            else
                channel = value;
            // Rotates the channel order: R, G, B at 0, 1, 2 go to 1, 2, 3, and A at 3 wraps round
            // to 0.
            out[(k + 1) % 4] = channel;
        }
    }
}

// The inverse of FromRawRow: raw channel k comes from host channel (k + 1) % 4. Raw differs from
// PixelT just for float pictures written as 16 bits, where each value goes through SixteenOfFloat
// instead of the host's own 16-bit scale.
template <class PixelT, class Raw = PixelT> void ToRawRow(const PixelT* in, int32_t width, uint8_t* bytes) {
    for (int32_t x = 0; x < width; ++x, in += 4) {
        Raw v[4];
        for (int k = 0; k < 4; ++k) {
            const PixelT channel = in[(k + 1) % 4];
            Raw value;
            if constexpr (std::is_same_v<Raw, uint16_t> && std::is_same_v<PixelT, float>)
                value = SixteenOfFloat(channel);
            else if constexpr (std::is_same_v<PixelT, uint16_t>)
                value = FileValueOf16(channel);
            else
                value = channel;
            v[k] = FromLittle(value);
        }
        std::memcpy(bytes + size_t(x) * sizeof v, v, sizeof v);
    }
}

} // namespace

RawPixel ParseRawPixel(const std::string& name) {
    if (name == "rgba8") return RawPixel::Rgba8;
    if (name == "rgba16") return RawPixel::Rgba16;
    if (name == "rgbaf32") return RawPixel::RgbaF32;
    FailUsage("--pixel " + name + ": expected rgba8, rgba16 or rgbaf32");
}

// The bit count matters when the depth is not 8 or 16 bits: a float picture with bits from 9 to 16
// goes out as rgba16, while 0, 8 or 32 gives rgbaf32.
RawPixel RawPixelOf(minihost::Depth depth, int bits) {
    return depth == minihost::Depth::Bits8                                ? RawPixel::Rgba8
           : depth == minihost::Depth::Bits16 || (bits > 8 && bits <= 16) ? RawPixel::Rgba16
                                                                          : RawPixel::RgbaF32;
}

// An existing file of exactly this name wins over the pattern reading, as in the constructor.
// Otherwise shot_.%04d.exr gives the prefix "shot_.", trimmed to "shot"; %04d.exr leaves nothing
// and becomes "plate".
std::string PlateStem(const std::string& input) {
    if (!IsFile(input))
        if (const std::optional<SequenceName> name = ParseSequence(input)) {
            std::string stem = name->prefix;
            while (!stem.empty() && std::string("._- ").find(stem.back()) != std::string::npos)
                stem.pop_back();
            if (!stem.empty()) return stem;
            return "plate";
        }
    return fs::path(input).stem().string();
}

// For example, 0.29 s at 100 frames a second multiplies to just under 29 in binary floating point;
// the small addition before the floor keeps it at frame 29 instead of 28.
long long FrameAtTime(double seconds, double frameRate) {
    // A frame's own time, N / rate, may land a hair below N.
    return static_cast<long long>(std::floor(seconds * frameRate + 1e-6));
}

struct Plate::Sequence {
    SequenceName name;
    std::set<long long> found; // the frames on disk when the plate was opened
};

// One decoder with one current position serves all readers, so lock must be held from the seek to
// the end of the read.
struct Plate::Movie {
    std::mutex lock;
    std::unique_ptr<oiio::ImageInput> in;
    long long frames = 0;
};

// State of a stream that cannot be rewound: next, ended, bytes and last change together under lock
// as ReadPipe consumes input.
struct Plate::Pipe {
    std::mutex lock;
    Size size;
    RawPixel pixel = RawPixel::Rgba8;
    long long next = 0; // the plate frame standard input delivers next
    bool ended = false;
    std::vector<uint8_t> bytes;
    // ReadPipe also returns the wanted frame itself through this pointer, so it is set without
    // hold as well.
    std::shared_ptr<const PlateFrame> last; // for --missing hold
};

Plate::Plate(const std::string& input, const std::string& depth, const PlateOptions& options)
    : input_(input), depth_(depth), options_(options) {
    if (input == "-") {
        kind_ = PlateKind::Pipe;
        if (options.size.empty() || options.pixel.empty())
            FailUsage("-: raw frames on standard input need --size WxH and --pixel rgba8|rgba16|rgbaf32");
        pipe_ = std::make_unique<Pipe>();
        pipe_->size = ParseSize(options.size, "--size");
        pipe_->pixel = ParseRawPixel(options.pixel);
        return;
    }
    if (!options.size.empty()) sizeGiven_ = ParseSize(options.size, "--size");
    // A file whose real name contains # or % is opened as that file; the pattern reading is tried
    // when no such file exists.
    if (!IsFile(input)) {
        if (std::optional<SequenceName> name = ParseSequence(input)) {
            kind_ = PlateKind::Sequence;
            sequence_ = std::make_unique<Sequence>();
            sequence_->name = *name;
            std::error_code ec;
            const fs::path folder = name->folder.empty() ? fs::path(".") : fs::path(name->folder);
            // With an error code the iterator does not throw: a failure, on opening or midway,
            // ends the loop and shows in ec. It is therefore checked before an empty set is
            // reported as missing files.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (const auto n = name->Number(it->path().filename().string())) sequence_->found.insert(*n);
            if (ec) Fail(input + ": cannot read the sequence's folder: " + ec.message());
            if (sequence_->found.empty())
                Fail(input + ": no file of the sequence is there (such as " + name->Name(1001) + ")");
            // The set is ordered, so its ends give the range. Gaps inside it are not noticed here;
            // AbsentFrames and ReadSequence find them.
            frames_ = FrameRange{*sequence_->found.begin(), *sequence_->found.rbegin()};
            return;
        }
    }
    // Nothing but a regular file reaches the image library's probe.
    CheckReadable(input);
    // A movie is what the image library's ffmpeg reader takes by its name.
    auto probe = oiio::ImageInput::create(input, false);
    if (!probe) oiio::geterror(); // clear the library's pending message
    if (probe && IsMovieReader(probe->format_name())) {
        kind_ = PlateKind::Movie;
        movie_ = std::make_unique<Movie>();
        // Fails with the reasons ReadPicture gives for any file (a folder, no such file).
        if (!IsFile(input)) ReadPicture(input, depth);
        movie_->in = oiio::ImageInput::open(input);
        if (!movie_->in) Fail(input + ": not a movie this command can read: " + oiio::geterror());
        const oiio::ImageSpec& spec = movie_->in->spec();
        // A count of 0 means the reader did not state one. The frames are then counted by seeking
        // until it fails: if 0, 1 and 2 succeed and 3 does not, the count is 3.
        movie_->frames = spec.get_int_attribute("oiio:subimages", 0);
        if (movie_->frames <= 0)
            while (movie_->in->seek_subimage(static_cast<int>(movie_->frames), 0))
                ++movie_->frames;
        if (movie_->frames <= 0) Fail(input + ": the movie holds no frames");
        frames_ = FrameRange{0, movie_->frames - 1};
        const oiio::ParamValue* rate = spec.find_attribute("FramesPerSecond");
        // A rational rate is divided in double to keep it exact enough: 30000/1001 gives about
        // 29.97. With a zero or negative part, movieRate_ is left as it was.
        if (rate && rate->type() == oiio::TypeRational) {
            const int* r = static_cast<const int*>(rate->data());
            if (r[1] > 0 && r[0] > 0) movieRate_ = static_cast<double>(r[0]) / r[1];
        } else if (rate) {
            movieRate_ = spec.get_float_attribute("FramesPerSecond", 0);
        }
        return;
    }
    kind_ = PlateKind::Still;
}

// Defined here because deleting the Sequence, Movie and Pipe members needs their complete types,
// which this source file defines.
Plate::~Plate() = default;

// Read's offset turned round: output frame = plate frame - offset. Files 1001 to 1010 with offset
// 1001 give 0 to 9; with offset 1005 the first would be -4, so the range is 0 to 5. None when the
// plate has no known range or ends before output frame 0.
std::optional<FrameRange> Plate::OutputFrames() const {
    if (!frames_ || frames_->last - options_.offset < 0) return std::nullopt;
    return FrameRange{std::max(0LL, frames_->first - options_.offset), frames_->last - options_.offset};
}

// A negative sequence frame has no file name, so the pattern itself is returned for use in
// messages.
std::string Plate::FileOf(long long plateFrame) const {
    if (kind_ == PlateKind::Sequence && plateFrame >= 0) return sequence_->name.Name(plateFrame);
    return kind_ == PlateKind::Pipe ? kStandardInput : input_;
}

// Opens the file without reading its pixels. A sequence is judged by its lowest frame found, and a
// movie gets a second reader here, which leaves the position of the shared one alone.
Size Plate::FrameSize() const {
    if (kind_ == PlateKind::Pipe) return pipe_->size;
    const std::string file = kind_ == PlateKind::Sequence ? FileOf(frames_->first) : input_;
    CheckReadable(file);
    auto in = oiio::ImageInput::open(file);
    if (!in) Fail(file + ": not an image this command can read: " + oiio::geterror());
    const oiio::ImageSpec& spec = in->spec();
    if (spec.width < 1 || spec.height < 1 || spec.width > kMaxLayerSide || spec.height > kMaxLayerSide)
        Fail(file + ": the image is " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
             "; each side must be from 1 to " + std::to_string(kMaxLayerSide));
    return {spec.width, spec.height};
}

// Takes no lock although it reads pipe_->next: ReadPipe calls it with the pipe's lock held, and
// locking that mutex again here would deadlock.
std::string Plate::MissingMessage(long long wanted) const {
    std::string where;
    if (kind_ == PlateKind::Sequence) {
        where = FileOf(wanted) + ": missing: plate frame " + std::to_string(wanted) + " of " + input_ +
                " (its files run from " + Range(frames_->first, frames_->last) + ")";
    } else if (kind_ == PlateKind::Movie) {
        where = input_ + ": no plate frame " + std::to_string(wanted) + ": the movie has frames " +
                Range(0, movie_->frames - 1);
    } else {
        where = std::string(kStandardInput) + ": ended before plate frame " + std::to_string(wanted) +
                (pipe_->next > 0 ? " (frames " + Range(0, pipe_->next - 1) + " came)" : " (no frame came)");
    }
    if (wanted < 0) where += "; plate frames are never negative: see --plate-offset";
    return where;
}

// Counts each absent frame in the range but names at most `listed` of them. firstFrame is an
// output frame number, while the entries in files speak of plate frames. Stills and pipes report
// nothing, a pipe's length being unknown beforehand.
Plate::Absent Plate::AbsentFrames(long long first, long long last, size_t listed) const {
    Absent absent;
    if (kind_ != PlateKind::Sequence && kind_ != PlateKind::Movie) return absent;
    for (long long frame = first; frame <= last; ++frame) {
        const long long wanted = frame + options_.offset;
        // A sequence file is looked for on disk again, not in found, which matches the test
        // ReadSequence makes.
        const bool there = kind_ == PlateKind::Sequence ? wanted >= 0 && IsFile(FileOf(wanted))
                                                        : wanted >= 0 && wanted < movie_->frames;
        if (there) continue;
        if (absent.count++ == 0) absent.firstFrame = frame;
        if (absent.files.size() < listed)
            absent.files.push_back(kind_ == PlateKind::Sequence && wanted >= 0 ? FileOf(wanted)
                                                                               : "frame " + std::to_string(wanted));
    }
    return absent;
}

// Must agree with what ReadSequence and ReadMovie do under hold, as callers learn here whether a
// missing frame can be filled. A movie can hold just past its end, not before frame 0.
bool Plate::CanHold(long long frame) const {
    const long long wanted = frame + options_.offset;
    if (kind_ == PlateKind::Movie) return wanted >= movie_->frames;
    if (kind_ != PlateKind::Sequence) return true;
    const auto& found = sequence_->found;
    // lower_bound gives the first frame at or after wanted, so stepping back before use yields
    // strictly earlier ones: with 1001, 1002 and 1005 found and 1004 wanted, 1002 is tried first,
    // then 1001.
    for (auto it = found.lower_bound(wanted); it != found.begin();)
        if (IsFile(FileOf(*--it))) return true;
    return false;
}

std::shared_ptr<const PlateFrame> Plate::ReadFile(const std::string& file, long long number) const {
    auto frame = std::make_shared<PlateFrame>();
    frame->image = ReadPicture(file, depth_, &frame->file, true);
    frame->name = file;
    frame->number = number;
    return frame;
}

// Runs without a lock: found is not changed after construction, and each call opens its own file.
std::shared_ptr<const PlateFrame> Plate::ReadSequence(long long wanted, long long frame) {
    if (wanted >= 0 && IsFile(FileOf(wanted))) return ReadFile(FileOf(wanted), wanted);
    if (options_.hold) {
        // The nearest earlier frame of those found, still there.
        const auto& found = sequence_->found;
        for (auto it = found.lower_bound(wanted); it != found.begin();) {
            const long long earlier = *--it;
            if (!IsFile(FileOf(earlier))) continue;
            // Dropping const is sound here because ReadFile has just made this frame as a
            // non-const object and nobody else holds it yet.
            auto held = std::const_pointer_cast<PlateFrame>(ReadFile(FileOf(earlier), earlier));
            held->note = (wanted >= 0 ? FileOf(wanted) : input_) + ": missing; frame " + std::to_string(frame) +
                         " holds plate frame " + std::to_string(earlier) + " (" + held->name + ")";
            return held;
        }
    }
    Fail(MissingMessage(wanted));
}

std::shared_ptr<const PlateFrame> Plate::ReadMovie(long long wanted, long long frame) {
    const long long last = movie_->frames - 1;
    // Hold applies past the end alone: of 24 frames, a request for 30 reads 23, while a negative
    // request stays negative and fails below.
    const long long read = wanted > last && options_.hold ? last : wanted;
    if (read < 0 || read > last) Fail(MissingMessage(wanted));
    const std::lock_guard guard(movie_->lock);
    ThrowIfInterrupted();
    auto picture = std::make_shared<PlateFrame>();
    if (!movie_->in->seek_subimage(static_cast<int>(read), 0))
        Fail(input_ + ": cannot read frame " + std::to_string(read) + ": " + movie_->in->geterror());
    picture->image = ReadOpenedPicture(*movie_->in, input_, depth_, &picture->file, true);
    picture->name = input_;
    picture->number = read;
    if (read != wanted)
        picture->note = input_ + ": no frame " + std::to_string(wanted) + "; frame " + std::to_string(frame) +
                        " holds its last, plate frame " + std::to_string(read);
    return picture;
}

// Delivers one frame from the stream, reading whole frames until the wanted one has come or the
// input ends. Requests must rise: once frame 5 has been read, next is 6 and asking for 5 again
// fails. With endIsNone, an end before the wanted frame returns null instead of failing.
std::shared_ptr<const PlateFrame> Plate::ReadPipe(long long wanted, long long frame, bool endIsNone) {
    Pipe& pipe = *pipe_;
    const std::lock_guard guard(pipe.lock);
    if (wanted < pipe.next)
        Fail(std::string(kStandardInput) + ": plate frame " + std::to_string(wanted) +
             " has gone by; raw frames are "
             "read once, in order");
    // Widened to size_t before multiplying, as large frames could overflow 32 bits. For 1920 x
    // 1080 rgbaf32 this is 33,177,600 bytes.
    const size_t frameBytes = size_t(pipe.size.width) * size_t(pipe.size.height) * 4 * RawChannelBytes(pipe.pixel);
    pipe.bytes.resize(frameBytes);
    // Frames before the wanted one are read and passed over.
    while (!pipe.ended && pipe.next <= wanted) {
        size_t got = 0;
        while (got < frameBytes) {
            ThrowIfInterrupted();
            if (cancelled_) throw Interrupted();
            pollfd waiting{STDIN_FILENO, POLLIN, 0};
            // The wait lasts 100 ms at most, so a silent sender cannot keep the thread from seeing
            // an interrupt or cancelled_; a plain blocking read would.
            if (poll(&waiting, 1, 100) == 0) continue; // now and then, look whether to give up
            const ssize_t n = ::read(STDIN_FILENO, pipe.bytes.data() + got, frameBytes - got);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) Fail(std::string(kStandardInput) + ": cannot read: " + std::strerror(errno));
            if (n == 0) break;
            got += size_t(n);
        }
        // Zero bytes means the input ended between two frames, which is a normal end. An end
        // within a frame is an error, reported next.
        if (got == 0) {
            pipe.ended = true;
            break;
        }
        if (got < frameBytes)
            Fail(std::string(kStandardInput) + ": plate frame " + std::to_string(pipe.next) +
                 " is cut short: " + std::to_string(got) + " of its " + std::to_string(frameBytes) + " bytes came (" +
                 std::to_string(pipe.size.width) + " x " + std::to_string(pipe.size.height) + " " +
                 (pipe.pixel == RawPixel::Rgba8    ? "rgba8"
                  : pipe.pixel == RawPixel::Rgba16 ? "rgba16"
                                                   : "rgbaf32") +
                 "); nothing is padded");
        const long long number = pipe.next++;
        // Under hold a passed-over frame is still decoded, because it becomes the one to hold if
        // the input ends before the wanted frame comes.
        if (number < wanted && !options_.hold) continue; // passed over, not kept
        auto picture = std::make_shared<PlateFrame>();
        // 16-bit frames are worked in float, as a 16-bit file is, and go out at 16 bits.
        const bool wide = pipe.pixel == RawPixel::Rgba16 && depth_ != "16";
        // Records the source's 16 bits beside the float picture, unless a depth was asked for,
        // which then decides instead.
        if (wide && depth_.empty()) picture->file.bits = 16;
        // The pixels may start uninitialized because the row loop below writes every channel of
        // every row.
        picture->image =
            minihost::Image(pipe.size.width, pipe.size.height, wide ? minihost::Depth::Float : DepthOf(pipe.pixel),
                            minihost::Image::Contents::Uninitialized);
        const size_t rowBytes = size_t(pipe.size.width) * 4 * RawChannelBytes(pipe.pixel);
        for (int32_t y = 0; y < pipe.size.height; ++y) {
            const uint8_t* row = pipe.bytes.data() + size_t(y) * rowBytes;
            switch (pipe.pixel) {
            case RawPixel::Rgba8: FromRawRow<uint8_t>(row, pipe.size.width, picture->image.row<uint8_t>(y)); break;
            case RawPixel::Rgba16:
                if (wide)
                    FromRawRow<uint16_t>(row, pipe.size.width, picture->image.row<float>(y));
                else
                    FromRawRow<uint16_t>(row, pipe.size.width, picture->image.row<uint16_t>(y));
                break;
            case RawPixel::RgbaF32: FromRawRow<float>(row, pipe.size.width, picture->image.row<float>(y)); break;
            }
        }
        // An explicit depth is applied after decoding. Raw 16-bit input with depth 8 therefore
        // goes through float first, while with depth 16 it is already at its target and is not
        // converted.
        if (!depth_.empty()) {
            const minihost::Depth wantedDepth = depth_ == "8"    ? minihost::Depth::Bits8
                                                : depth_ == "16" ? minihost::Depth::Bits16
                                                                 : minihost::Depth::Float;
            if (wantedDepth != picture->image.depth())
                picture->image = minihost::ConvertDepth(picture->image, wantedDepth);
        }
        picture->name = kStandardInput;
        picture->number = number;
        pipe.last = picture;
    }
    if (pipe.last && pipe.last->number == wanted) return pipe.last;
    // Stands before the hold branch so that an open-ended run stops at the end of input; otherwise
    // hold would repeat the last frame without end.
    if (endIsNone && pipe.ended && pipe.next <= wanted) return nullptr;
    if (options_.hold && pipe.last) {
        // The note goes on a copy, since the frame in last may already be in a caller's hands. If
        // frames 0 to 4 came and 7 is wanted, this is frame 4 with the note added.
        auto held = std::make_shared<PlateFrame>(*pipe.last);
        held->note = std::string(kStandardInput) + ": ended; frame " + std::to_string(frame) + " holds plate frame " +
                     std::to_string(pipe.last->number);
        return held;
    }
    Fail(MissingMessage(wanted));
}

// The common entry for all kinds, called from several threads at once by PlateReadAhead. It
// neither compares frames with each other nor prints their notes; Use does that afterwards.
// endIsNone affects the pipe alone.
std::shared_ptr<const PlateFrame> Plate::Read(long long frame, bool endIsNone) {
    const long long wanted = frame + options_.offset;
    switch (kind_) {
    case PlateKind::Still: {
        // The lock is held during the read, so threads arriving together wait for one decode. If
        // the read throws, nothing is cached and the next call tries again.
        const std::lock_guard guard(still_);
        if (!stillFrame_) stillFrame_ = ReadFile(input_, 0);
        return stillFrame_;
    }
    case PlateKind::Sequence: return ReadSequence(wanted, frame);
    case PlateKind::Movie: return ReadMovie(wanted, frame);
    case PlateKind::Pipe: return ReadPipe(wanted, frame, endIsNone);
    }
    return nullptr;
}

// The first frame passed in fixes size and depth for the rest: another size is an error, another
// depth is converted. first_ has no lock, so calls must come one at a time and in frame order, as
// PlateReadAhead::Next makes them. Notes are printed here for the same reason, to come out in
// order.
std::shared_ptr<const PlateFrame> Plate::Use(std::shared_ptr<const PlateFrame> frame) {
    const minihost::Image& image = frame->image;
    if (!first_) first_ = Used{image.width(), image.height(), image.depth(), frame->name};
    if (image.width() != first_->width || image.height() != first_->height)
        Fail(frame->name + ": the plate frame is " + std::to_string(image.width()) + " x " +
             std::to_string(image.height()) + ", the first (" + first_->name + ") " + std::to_string(first_->width) +
             " x " + std::to_string(first_->height) + "; every frame of a plate has one size");
    if (sizeGiven_ && (image.width() != sizeGiven_->width || image.height() != sizeGiven_->height))
        Fail(frame->name + ": the plate frame is " + std::to_string(image.width()) + " x " +
             std::to_string(image.height()) + ", not the --size " + options_.size);
    if (!frame->note.empty()) SayOnStandardError(frame->note);
    if (image.depth() == first_->depth) return frame;
    // Converts into a copy because the frame is shared and const; a held pipe frame, for one, is
    // still referenced by the Pipe.
    auto converted = std::make_shared<PlateFrame>(*frame);
    converted->image = minihost::ConvertDepth(image, first_->depth);
    return converted;
}

// ---- reading ahead ----------------------------------------------------

int PlateReaderThreads(const Plate& plate, int threads) {
    // Zero tells PlateReadAhead to start no threads, and Next then reads on its caller's thread. A
    // still gains nothing from reading ahead, being decoded once.
    if (threads <= 1 || plate.kind() == PlateKind::Still) return 0;
    if (plate.sequential()) return 1;
    // A third of the threads, kept within 1 to 4: 2 gives 1, 9 gives 3 and 24 gives 4.
    return std::clamp(threads / 3, 1, 4);
}

PlateReadAhead::PlateReadAhead(Plate& plate, long long first, long long last, bool open,
                               std::function<bool(long long)> skip, int threads)
    : plate_(plate), cursor_(first), last_(last), open_(open), skip_(std::move(skip)),
      ahead_(static_cast<size_t>(threads) + 1) {
    try {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    } catch (...) {
        // A constructor that throws gets no destructor call, and destroying a joinable std::thread
        // ends the program, so threads already started are joined before the error goes on.
        Stop();
        throw;
    }
}

PlateReadAhead::~PlateReadAhead() { Stop(); }

void PlateReadAhead::Stop() noexcept {
    {
        // Set under the lock so that a worker cannot test the flag, miss the change and then sleep
        // through the notification.
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    // Must come before the joins: a worker may be inside a read of standard input that gets no
    // data, and ReadPipe gives up there when it sees cancelled_.
    plate_.Cancel();
    changed_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// Hands out the next frame that skip_ does not refuse, and sets exhausted_ once none is left.
// Workers call it with lock_ held, so skip_ runs under that lock and must not call back into this
// object.
std::optional<long long> PlateReadAhead::Claim() {
    while (!exhausted_ && cursor_ <= last_) {
        const long long frame = cursor_++;
        if (!skip_ || !skip_(frame)) return frame;
    }
    exhausted_ = true;
    return std::nullopt;
}

void PlateReadAhead::Work() {
    std::unique_lock guard(lock_);
    for (;;) {
        // Slots being read and slots finished but not yet taken both count against ahead_, which
        // bounds the pictures in memory when the taker is slow.
        changed_.wait(guard, [&] { return stopping_ || (!exhausted_ && slots_.size() < ahead_); });
        if (stopping_) return;
        const std::optional<long long> frame = Claim();
        if (!frame) {
            // Claim has just set exhausted_, and Next may be waiting on an empty queue for exactly
            // that. The worker then goes back to waiting until it is stopped.
            changed_.notify_all();
            continue;
        }
        // Claimed and queued under one hold of the lock, so the slots stand in frame order
        // whichever read finishes first. The reference stays valid while unlocked because Next
        // removes a slot only once it is done.
        Slot& slot = slots_.emplace_back(); // a deque's elements stay put as it grows and shrinks at its ends
        slot.frame = *frame;
        guard.unlock();
        std::shared_ptr<const PlateFrame> plate;
        std::exception_ptr error;
        try {
            plate = plate_.Read(*frame, open_);
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        // An open input that ended, or a failure: nothing after it is wanted.
        if (!plate || error) exhausted_ = true;
        slot.plate = std::move(plate);
        slot.error = error;
        slot.done = true;
        changed_.notify_all();
    }
}

// Returns the frames in order, or none when they have run out. An error from a worker is thrown
// here in its frame's turn: if frame 3 fails while 2 is still being read, 2 is returned first.
std::optional<PlateReadAhead::Taken> PlateReadAhead::Next() {
    Slot slot;
    if (threads_.empty()) {
        const std::optional<long long> frame = Claim();
        if (!frame) return std::nullopt;
        slot.frame = *frame;
        slot.plate = plate_.Read(*frame, open_);
    } else {
        {
            std::unique_lock guard(lock_);
            // Waits for the front slot even when later ones are done. An empty queue is the end
            // only if exhausted_ is set; otherwise a worker has yet to claim.
            changed_.wait(guard, [&] { return slots_.empty() ? exhausted_ : slots_.front().done; });
            if (slots_.empty()) return std::nullopt;
            slot = std::move(slots_.front());
            slots_.pop_front();
        }
        // Taking a slot makes room under ahead_, so workers held back by a full queue can claim
        // again.
        changed_.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
    }
    if (!slot.plate) {
        const std::lock_guard guard(lock_);
        exhausted_ = true; // an open input ended
        return std::nullopt;
    }
    return Taken{slot.frame, plate_.Use(std::move(slot.plate))};
}

// ---- raw frames out ----------------------------------------------------

void WriteRawFrame(const minihost::Image& frame, RawPixel pixel, int bits) {
    // Raw frames hold straight colour.
    const minihost::Image straight = frame.premultiplied() ? minihost::Straightened(frame) : minihost::Image();
    // An empty image stands for "no change needed" here and for converted below, so a frame that
    // already fits is written without a copy. Both images must outlive the references to them.
    const minihost::Image& original = straight.empty() ? frame : straight;
    // A float picture of 16-bit levels goes to 16 bits straight from float, every level as it came.
    const bool fromFloat = pixel == RawPixel::Rgba16 && original.floating() && bits > 8;
    const minihost::Depth depth = fromFloat ? minihost::Depth::Float : DepthOf(pixel);
    const minihost::Image converted =
        original.depth() == depth ? minihost::Image() : minihost::ConvertDepth(original, depth);
    const minihost::Image& picture = converted.empty() ? original : converted;
    // Sized by the output pixel, not by the picture's depth: a float picture going out as rgba16
    // takes 2 bytes a channel, 15,360 for a row of 1920.
    const size_t rowBytes = size_t(picture.width()) * 4 * RawChannelBytes(pixel);
    std::vector<uint8_t> row(rowBytes);
    for (int32_t y = 0; y < picture.height(); ++y) {
        switch (pixel) {
        case RawPixel::Rgba8: ToRawRow(picture.row<uint8_t>(y), picture.width(), row.data()); break;
        case RawPixel::Rgba16:
            if (fromFloat)
                ToRawRow<float, uint16_t>(picture.row<float>(y), picture.width(), row.data());
            else
                ToRawRow(picture.row<uint16_t>(y), picture.width(), row.data());
            break;
        case RawPixel::RgbaF32: ToRawRow(picture.row<float>(y), picture.width(), row.data()); break;
        }
        // write may take just part of a row, as pipes often do, so it is repeated from where it
        // stopped. A signal before anything was written is simply tried again.
        for (size_t done = 0; done < rowBytes;) {
            const ssize_t n = ::write(STDOUT_FILENO, row.data() + done, rowBytes - done);
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 sets no errno, so EIO is named rather than some stale error, and the
            // loop cannot spin without progress.
            if (n <= 0) Fail(std::string("standard output: cannot write: ") + std::strerror(n < 0 ? errno : EIO));
            done += size_t(n);
        }
    }
}
