#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "commands.h"
#include "demo_scene.h"
#include "failure.h"
#include "frame_marker.h"
#include "frame_writers.h"
#include "image_io.h"
#include "mesh_file.h"
#include "minihost/project.h"
#include "plate.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kDemoWidth = 1280;
constexpr int32_t kDemoHeight = 720;
constexpr int32_t kDemoCells = 7;

// Fails early, before a long render, when the output cannot be written there.
// `compression`: --compression, which must suit the format.
void CheckWritable(const std::string& path, const std::string& compression = {}) {
    CheckOutputFormat(path);
    CheckCompression(path, compression);
    AtomicFile probe(path);
}

// Raw frames on standard output are never compressed.
void CheckRawCompression(const FrameOptions& options) {
    if (!options.compression.empty())
        FailUsage("--compression " + options.compression + ": raw frames on standard output are not compressed");
}

// The layer: a plate frame, and whether float output is written as half.
struct Layer {
    std::shared_ptr<const PlateFrame> plate;
    PictureInfo file; // where it lay in its file, and whether float output is written as half
    const minihost::Image& image() const { return plate->image; }
};

Layer LayerOf(std::shared_ptr<const PlateFrame> plate, const FrameOptions& options) {
    Layer layer{std::move(plate), {}};
    layer.file = layer.plate->file;
    layer.file.half = WritesHalf(options.depth, layer.file);
    return layer;
}

// The plate frame that output frame `frame` draws, checked.
Layer ReadLayer(Plate& plate, long long frame, const FrameOptions& options) {
    return LayerOf(plate.Use(plate.Read(frame)), options);
}

// The frame --frame names, or the one showing at --time.
long long FrameOf(const FrameOptions& options, double frameRate) {
    return options.frame >= 0 ? options.frame : FrameAtTime(FrameTime(options, frameRate), frameRate);
}

// -o -: raw frames on standard output, in the layout --pixel names (by
// default the one of the working depth).
bool IsRawOutput(const std::string& output) { return output == "-"; }

struct Written {
    int32_t width, height, offsetX, offsetY;
};

// The rectangle that goes to the file, relative to the layer: the whole grown
// output, or with --crop the layer's own.
Written Placed(const minihost::RenderResult& render, const minihost::Image& layer, const FrameOptions& options) {
    // At full size a 100 x 50 layer whose output grew by 10 on each side gives 120 x 70 at offset
    // -10, -10; with --crop it gives 100 x 50 at 0, 0.
    const minihost::Resolution resolution = ResolutionOf(options.resolution);
    if (options.crop)
        return {minihost::ScaledSize(layer.width(), resolution), minihost::ScaledSize(layer.height(), resolution), 0,
                0};
    return {render.image.width(), render.image.height(), render.offsetX, render.offsetY};
}

// Raw frames have one size: the layer's own rectangle, as --crop writes it.
Written WriteRaw(const minihost::RenderResult& render, const Layer& input, const FrameOptions& options) {
    FrameOptions cropped = options;
    cropped.crop = true;
    const Written placed = Placed(render, input.image(), cropped);
    ThrowIfInterrupted();
    const RawPixel pixel = options.plate.pixel.empty() ? RawPixelOf(render.image.depth(), input.file.bits)
                                                       : ParseRawPixel(options.plate.pixel);
    WriteRawFrame(minihost::Crop(render.image, -render.offsetX, -render.offsetY, placed.width, placed.height), pixel,
                  input.file.bits);
    return placed;
}

Written WriteFrame(const std::string& path, const minihost::RenderResult& render, const Layer& input,
                   const FrameOptions& options) {
    if (IsRawOutput(path)) return WriteRaw(render, input, options);
    const minihost::Image& layer = input.image();
    const Written placed = Placed(render, layer, options);
    const minihost::Resolution resolution = ResolutionOf(options.resolution);
    // The output lies where the layer lay in its file's full picture, moved by the render's offset.
    const int32_t factor = minihost::Factor(resolution);
    const PictureInfo& file = input.file;
    const Placement placement{file.x / factor + placed.offsetX,
                              file.y / factor + placed.offsetY,
                              file.fullWidth > 0 ? minihost::ScaledSize(file.fullWidth, resolution)
                                                 : minihost::ScaledSize(layer.width(), resolution),
                              file.fullHeight > 0 ? minihost::ScaledSize(file.fullHeight, resolution)
                                                  : minihost::ScaledSize(layer.height(), resolution),
                              file.half,
                              file.bits};
    ThrowIfInterrupted();
    if (options.crop)
        WritePicture(path, minihost::Crop(render.image, -render.offsetX, -render.offsetY, placed.width, placed.height),
                     placement, options.compression);
    else
        WritePicture(path, render.image, placement, options.compression);
    return placed;
}

// Threads that write frames while the next render: none on one thread, and a
// few at most, since each holds a frame; the image library compresses within
// a frame on its own threads where it can.
int WriterThreads(int threads) { return threads <= 1 ? 0 : std::min(threads - 1, 4); }

// A single-precision figure as JSON prints it: the float's shortest text, not
// the digits of its double (0.4, not 0.4000000059604645).
double FloatFigure(float value) { return std::stod(FloatText(value)); }

nlohmann::ordered_json Report(const Written& written, const FrameResult& frame) {
    nlohmann::ordered_json report;
    report["width"] = written.width;
    report["height"] = written.height;
    report["offsetX"] = written.offsetX;
    report["offsetY"] = written.offsetY;
    report["tolerance"] = FloatFigure(frame.render.tolerance);
    report["patches"] = frame.render.patches;
    report["shards"] = frame.shards;
    report["milliseconds"] = std::round(frame.milliseconds * 1000) / 1000;
    return report;
}

void WriteReport(const std::string& path, const nlohmann::ordered_json& report) {
    const std::string text = report.dump(2) + "\n";
    WriteFileAtomically(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// An animation's frames, written on the writer threads (or at once, with
// none) and finished in the order rendered: the oldest is waited for, named
// and reported first, so the output reads as if written one by one.
class OrderedFrames {
public:
    // `named`: print each file's name as it is done; `reporting`: keep a
    // report of each frame.
    OrderedFrames(int writerThreads, bool named, bool reporting)
        : writerCount_(writerThreads), named_(named), reporting_(reporting), writers_(writerThreads) {}

    // Frame `frame`, rendered as `result` (without its image, which `write`
    // holds), to be written as `name` by `write`. Waits first until fewer
    // frames than writers are in hand.
    void Add(long long frame, const std::string& name, FrameResult result, std::function<Written()> write) {
        while (!pending_.empty() && pending_.size() > static_cast<size_t>(writerCount_))
            FinishOldest();
        if (writerCount_ == 0) {
            std::promise<Written> now;
            now.set_value(write());
            pending_.push_back({frame, name, std::move(result), now.get_future()});
            FinishOldest();
        } else {
            pending_.push_back({frame, name, std::move(result), writers_.Write(std::move(write))});
        }
    }

    // Every frame in hand, finished in order; the first failure is thrown.
    void FinishAll() {
        while (!pending_.empty())
            FinishOldest();
    }

    // After a frame failed: those rendered before it are still written, as
    // when frames were written one by one; their own failures are dropped.
    void FinishAllAfterAFailure() noexcept {
        try {
            FinishAll();
        } catch (...) {
        }
    }

    const nlohmann::ordered_json& reports() const { return reports_; }

private:
    struct Pending {
        long long frame;
        std::string name;
        FrameResult result;
        std::future<Written> written;
    };

    void FinishOldest() {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        const Written written = p.written.get();
        if (reporting_) {
            nlohmann::ordered_json report;
            report["frame"] = p.frame;
            report["file"] = p.name;
            report.update(Report(written, p.result));
            reports_.push_back(report);
        }
        if (!named_) return;
        std::printf("%s\n", p.name.c_str());
        std::fflush(stdout);
    }

    const int writerCount_;
    const bool named_;
    const bool reporting_;
    std::deque<Pending> pending_;
    nlohmann::ordered_json reports_ = nlohmann::ordered_json::array(); // one per frame
    // Last, so that it goes first: the writes in progress end before their frames do.
    FrameWriters writers_;
};

void UseBuiltInMesh(Host& host, double aspect) {
    const auto stored = ToStoredForm(MakeSwirlMesh(kDemoCells, aspect));
    // The sliders are set to the mesh's own grid, kDemoCells each way, so that the mesh agrees
    // with Rows and Columns.
    host.instance->SetSlider(ParamRows, kDemoCells);
    host.instance->SetSlider(ParamColumns, kDemoCells);
    try {
        host.instance->SetMeshFromStored(std::vector<uint8_t>(stored.begin(), stored.end()));
    } catch (const minihost::EffectError& e) {
        FailEffect(e, "the built-in mesh");
    }
}

// The last keyframe of any parameter, in seconds; 0 when nothing is animated.
double LastKeyframeTime(const minihost::Instance& instance) {
    double last = 0;
    for (const double t : instance.MeshKeyframeTimes())
        last = std::max(last, t);
    // Walks the positions from ParamRows to ParamQuality, so it counts on the sliders lying
    // between them; one added outside that range would not lengthen the sequence.
    for (int32_t position = ParamRows; position <= ParamQuality; ++position)
        for (const auto& key : instance.SliderKeyframes(position))
            last = std::max(last, key.time);
    return last;
}

} // namespace

// Splits the pattern around its one number: "out.%04d.png" gives prefix "out.", width 4, zero
// padding and suffix ".png". Name joins the parts again without printf.
FramePattern::FramePattern(const std::string& pattern) {
    size_t conversions = 0;
    std::string literal;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            literal += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        // After an optional 0 come at most two digits, so widths stop at 99; a third digit lands
        // on the check for d and is refused.
        size_t j = i + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        const size_t digits = j;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && j - digits < 2)
            ++j;
        if (j >= pattern.size() || pattern[j] != 'd')
            FailUsage(pattern + ": the frame pattern may hold only %d, %4d or %04d (and %% for a percent sign)");
        if (++conversions > 1) FailUsage(pattern + ": the frame pattern must hold exactly one %d-style number");
        width_ = j > digits ? std::stoi(pattern.substr(digits, j - digits)) : 0;
        zeroPad_ = zero;
        // What was collected so far is the prefix; clearing literal lets the rest of the loop
        // gather the suffix.
        prefix_ = literal;
        literal.clear();
        // Leaves i on the d, which the loop's own step then passes.
        i = j;
    }
    if (conversions == 0) FailUsage(pattern + ": the frame pattern must hold one %d-style number, e.g. out.%04d.png");
    suffix_ = literal;
}

// Pads but never cuts: with %04d frame 7 is 0007 and frame 12345 stays 12345; with %4d frame 7 has
// three spaces before it.
std::string FramePattern::Name(long long frame) const {
    std::string number = std::to_string(frame); // frames are never negative
    if (number.size() < static_cast<size_t>(width_)) number.insert(0, width_ - number.size(), zeroPad_ ? '0' : ' ');
    return prefix_ + number + suffix_;
}

FrameRange ParseFrameRange(const std::string& text) {
    // The whole piece must be a number: from_chars stops at the first character that does not fit,
    // so ptr short of end rejects "5x", and an empty piece, as before the dash in "-5", fails with
    // an error code.
    auto number = [&](const char* begin, const char* end) {
        long long v = -1;
        const auto [ptr, ec] = std::from_chars(begin, end, v);
        if (ec != std::errc() || ptr != end || v < 0 || v > 100000000)
            FailUsage("--frames " + text + ": expected A-B with frame numbers 0 <= A <= B");
        return v;
    };
    const auto dash = text.find('-');
    FrameRange range;
    if (dash == std::string::npos) {
        range.first = range.last = number(text.data(), text.data() + text.size());
    } else {
        range.first = number(text.data(), text.data() + dash);
        range.last = number(text.data() + dash + 1, text.data() + text.size());
    }
    if (range.first > range.last) FailUsage("--frames " + text + ": the first frame comes after the last");
    return range;
}

int RunRender(const GlobalOptions& global, const std::string& input, const std::string& output,
              const FrameOptions& options) {
    if (IsRawOutput(output)) {
        if (!options.plate.pixel.empty()) ParseRawPixel(options.plate.pixel);
        CheckRawCompression(options);
    } else {
        CheckWritable(output, options.compression);
    }
    if (!options.report.empty()) AtomicFile probe(options.report);
    Plate plate(input, options.depth, options.plate);
    Host host = OpenHost(global, options.threads);
    ApplyFrameOptions(host, options);
    const double time = FrameTime(options, host.frameRate);
    const Layer layer = ReadLayer(plate, FrameOf(options, host.frameRate), options);
    ProgressBar bar("render");
    const FrameResult frame = RenderFrame(host, layer.image(), options, time, layer.plate->name,
                                          {.bar = &bar, .countShards = !options.report.empty()});
    const Written written = WriteFrame(output, frame.render, layer, options);
    if (!options.report.empty()) WriteReport(options.report, Report(written, frame));
    return ExitOk;
}

int RunAnimate(const GlobalOptions& global, const std::string& input, const std::string& pattern,
               const std::string& frames, const FrameOptions& options, bool skipExisting) {
    const bool raw = IsRawOutput(pattern);
    std::optional<FramePattern> names;
    if (!raw) names.emplace(pattern);
    if (raw && skipExisting) FailUsage("--skip-existing: raw frames on standard output are never there to keep");
    if (raw && !options.plate.pixel.empty()) ParseRawPixel(options.plate.pixel);
    if (raw) CheckRawCompression(options);
    std::optional<FrameRange> range;
    if (!frames.empty()) range = ParseFrameRange(frames);
    if (names) {
        const std::string first = names->Name(range ? range->first : 0);
        MakeFolderFor(first);
        CheckWritable(first, options.compression);
    }
    if (!options.report.empty()) AtomicFile probe(options.report);
    Plate plate(input, options.depth, options.plate);
    Host host = OpenHost(global, options.threads);
    ApplyFrameOptions(host, options);
    // Without --frames: the plate's frames, raw frames until their input
    // ends, or from 0 to the last keyframe over a still.
    const bool open = !range && plate.kind() == PlateKind::Pipe;
    if (!range) range = plate.OutputFrames();
    if (!range && open) range = FrameRange{0, std::numeric_limits<long long>::max()};
    if (!range)
        range =
            FrameRange{0, static_cast<long long>(std::ceil(LastKeyframeTime(*host.instance) * host.frameRate - 1e-9))};
    const long long first = range->first, last = range->last;
    if (!open) CheckedTime(static_cast<double>(last) / host.frameRate, "--frames " + frames);
    const double count = static_cast<double>(last - first) + 1;
    const bool reporting = !options.report.empty();
    // Raw frames go out in order, from this thread; standard output carries them, not their names.
    OrderedFrames ordered(raw ? 0 : WriterThreads(minihost::ThreadCount()), !raw, reporting);
    ProgressBar bar("animate");
    const std::function<bool(long long)> done = [&](long long frame) {
        return skipExisting && FrameIsDone(names->Name(frame));
    };
    PlateReadAhead plates(plate, first, last, open, skipExisting ? done : nullptr,
                          PlateReaderThreads(plate, minihost::ThreadCount()));
    try {
        while (const std::optional<PlateReadAhead::Taken> taken = plates.Next()) {
            const long long frame = taken->frame;
            const double time =
                CheckedTime(static_cast<double>(frame) / host.frameRate, "frame " + std::to_string(frame));
            const double progress = open ? 0 : static_cast<double>(frame - first) / count;
            const std::string name = raw ? "-" : names->Name(frame);
            const std::string detail =
                "frame " + std::to_string(frame) +
                (open ? std::string() : " of " + std::to_string(first) + "-" + std::to_string(last));
            bar.Show(progress, detail);
            const Layer layer = LayerOf(taken->plate, options);
            FrameResult result =
                RenderFrame(host, layer.image(), options, time, layer.plate->name,
                            {.bar = &bar, .base = progress, .span = open ? 0 : 1.0 / count, .countShards = reporting});
            auto render = std::make_shared<minihost::RenderResult>(std::move(result.render));
            result.render.patches = render->patches;
            result.render.tolerance = render->tolerance;
            ordered.Add(frame, name, std::move(result), [layer, &options, name, render, skipExisting] {
                const Written done = WriteFrame(name, *render, layer, options);
                if (skipExisting) MarkFrameDone(name);
                return done;
            });
        }
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
        // A frame that fails to read, render or write.
        ordered.FinishAllAfterAFailure();
        throw;
    }
    ordered.FinishAll();
    if (reporting) WriteReport(options.report, ordered.reports());
    return ExitOk;
}

int RunBench(const GlobalOptions& global, const std::string& input, const std::string& size, int frames,
             const FrameOptions& options) {
    minihost::Image layer;
    std::optional<Plate> plate;
    Size wh{};
    if (!input.empty()) {
        if (input == "-") FailUsage("bench: renders one frame over and over; give it a file, not standard input");
        plate.emplace(input, options.depth, options.plate);
        wh = plate->FrameSize();
    } else {
        wh = size.empty() ? Size{1920, 1080} : ParseSize(size, "--size");
    }
    if (!options.report.empty()) AtomicFile probe(options.report);
    Host host = OpenHost(global, options.threads);
    // Without a mesh of the user's, the demo's swirl: the default mesh would
    // render a single undistorted patch and measure little.
    const bool builtIn = options.mesh.empty() && options.project.empty();
    if (builtIn) UseBuiltInMesh(host, static_cast<double>(wh.width) / wh.height);
    ApplyFrameOptions(host, options);
    const double time = FrameTime(options, host.frameRate);
    // A mesh the frame cannot reach is refused before the test image is made
    // (a large one takes a minute and gigabytes).
    if (input.empty()) {
        const double factor = minihost::Factor(ResolutionOf(options.resolution));
        const std::string problem =
            minihost::MeshOutOfReach(minihost::FromStoredForm(host.instance->MeshAt(time).Stored()), wh.width / factor,
                                     wh.height / factor, minihost::kMaxOutputSide);
        if (!problem.empty())
            Fail((builtIn ? std::string("the built-in mesh") : host.meshFile) + " at --size " +
                 std::to_string(wh.width) + "x" + std::to_string(wh.height) + ": " + problem);
        layer = MakeTestImage(wh.width, wh.height,
                              options.depth == "8" || options.depth.empty() ? minihost::Depth::Bits8
                                                                            : minihost::Depth::Bits16);
        if (options.depth == "half" || options.depth == "float")
            layer = minihost::ConvertDepth(layer, minihost::Depth::Float);
    }
    if (plate) layer = ReadLayer(*plate, FrameOf(options, host.frameRate), options).image();

    const std::string subject = input.empty() ? "bench" : input;
    // An untimed first render warms the caches and the worker threads, and counts the shards.
    FrameResult counted = RenderFrame(host, layer, options, time, subject, {.countShards = true});
    counted.render.image = {}; // its memory serves the timed frames
    std::vector<double> times;
    FrameResult last;
    ProgressBar bar("bench");
    for (int i = 0; i < frames; ++i) {
        bar.Show(static_cast<double>(i) / frames);
        last.render.image = {}; // one frame at a time, as a render would hold it
        last = RenderFrame(host, layer, options, time, subject);
        times.push_back(last.milliseconds);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    auto ms = [](double v) { return std::round(v * 1000) / 1000; };

    nlohmann::ordered_json result;
    result["median_ms"] = ms(median);
    result["min_ms"] = ms(sorted.front());
    result["max_ms"] = ms(sorted.back());
    result["threads"] = minihost::ThreadCount();
    result["width"] = layer.width();
    result["height"] = layer.height();
    result["shards"] = counted.shards;
    result["frames"] = frames;
    result["patches"] = last.render.patches;
    result["tolerance"] = FloatFigure(last.render.tolerance);
    // The grid the frame was drawn on: the mesh's own, which the sliders set
    // only between mesh keyframes.
    const minihost::StoredGrid grid = minihost::ReadStoredGrid(host.instance->MeshAt(time).Stored());
    result["rows"] = std::max(0, grid.rows - 1);
    result["columns"] = std::max(0, grid.columns - 1);
    result["quality"] = host.instance->SliderAt(ParamQuality, time);
    result["best"] = BestQuality(host, options);
    result["resolution"] = options.resolution;
    result["depth"] = layer.floating() ? 32 : layer.deep() ? 16 : 8;
    if (options.motionBlur > 1) {
        result["motion_blur"] = options.motionBlur;
        result["shutter"] = options.shutter;
        result["shutter_phase"] = options.shutterPhase;
    }
    // The report describes the frame as a render would write it.
    if (!options.report.empty()) {
        const Written placed = Placed(last.render, layer, options);
        last.render.image = {}; // the figures without a copy of the frame
        last.shards = counted.shards;
        WriteReport(options.report, Report(placed, last));
    }
    std::printf("%s\n", result.dump().c_str());
    return ExitOk;
}

int RunDemo(const GlobalOptions& global, const std::string& output, const std::string& source) {
    CheckWritable(output);
    if (!source.empty()) CheckWritable(source);
    auto picture = std::make_shared<PlateFrame>();
    picture->image = MakeTestImage(kDemoWidth, kDemoHeight, minihost::Depth::Bits8);
    const Layer layer{picture, {}};
    if (!source.empty()) {
        WritePicture(source, layer.image(), Placement{0, 0, kDemoWidth, kDemoHeight});
        std::printf("wrote %s: the unwarped test image\n", source.c_str());
    }
    Host host = OpenHost(global);
    UseBuiltInMesh(host, static_cast<double>(kDemoWidth) / kDemoHeight);
    FrameOptions options;
    options.best = true;
    options.crop = true;
    ProgressBar bar("demo");
    const FrameResult frame = RenderFrame(host, layer.image(), options, 0, "demo", {.bar = &bar});
    const Written written = WriteFrame(output, frame.render, layer, options);
    std::printf("wrote %s: the %d x %d test image through a %d x %d swirl mesh at best quality (%d patches, %.0f ms)\n",
                output.c_str(), written.width, written.height, kDemoCells, kDemoCells, frame.render.patches,
                frame.milliseconds);
    return ExitOk;
}
