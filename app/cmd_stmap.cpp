// `lattifold stmap`: the warp as a map that other programs apply themselves.
//
// The map is made by the effect, not by a second evaluation of the surface:
// a layer whose pixels hold their own coordinates is rendered through the
// module, so each output pixel receives the source position the renderer
// sampled there. The map and `lattifold render` therefore never disagree.
//  - ST map (OpenEXR, float): the anti-aliasing renderer interpolates the
//    coordinates, s = (x + 0.5) / W and t = (y + 0.5) / H of the source
//    position, coverage in alpha.
//  - ffmpeg's remap filter: the nearest renderer copies whole source pixel
//    indices into two 16-bit grey maps.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <OpenImageIO/imageio.h>

#include "atomic_file.h"
#include "commands.h"
#include "failure.h"
#include "image_io.h"
#include "plate.h"
#include "progress.h"
#include "stmap_inverse.h"

namespace oiio = OIIO;

namespace {

// An ffmpeg map value that lies outside every layer: remap fills those pixels.
constexpr uint16_t kUnmapped = 65535;

Size LayerSize(const std::string& input, const std::string& size) {
    if (input.empty()) return size.empty() ? Size{1920, 1080} : ParseSize(size, "--size");
    if (input == "-") FailUsage("stmap: takes the size of a plate's files, or --size, not standard input");
    return Plate(input, "", {}).FrameSize();
}

// What goes to the file: the whole grown output, or with --crop the layer's own rectangle.
struct Placed {
    minihost::Image image;
    int32_t x = 0, y = 0;
};

Placed Place(const minihost::RenderResult& render, Size layer, bool crop) {
    if (!crop) return {render.image, render.offsetX, render.offsetY};
    return {minihost::Crop(render.image, -render.offsetX, -render.offsetY, layer.width, layer.height), 0, 0};
}

} // namespace

// Writes float or 16-bit channels through a temporary file.
void WriteChannels(const std::string& path, const oiio::ImageSpec& spec, const void* pixels) {
    CheckOutputFormat(path);
    AtomicFile file(path);
    auto out = oiio::ImageOutput::create(path);
    if (!out || !out->open(file.TemporaryPath(), spec))
        Fail(path + ": cannot write: " + (out ? out->geterror() : oiio::geterror()));
    ThrowIfInterrupted();
    if (!out->write_image(spec.format, pixels) || !out->close()) Fail(path + ": cannot write: " + out->geterror());
    ThrowIfInterrupted();
    file.Commit();
}

namespace {

void WriteStMap(const std::string& output, const minihost::RenderResult& render, Size layer,
                const StmapOptions& options) {
    const Placed placed = Place(render, layer, options.frame.crop);
    const minihost::Image& image = placed.image;
    std::vector<float> pixels(size_t(image.width()) * image.height() * 4);
    for (int32_t y = 0; y < image.height(); ++y) {
        const float* row = image.row<float>(y);
        for (int32_t x = 0; x < image.width(); ++x) {
            const float* p = row + 4 * x;
            float* d = pixels.data() + (size_t(y) * image.width() + x) * 4;
            const float alpha = std::clamp(p[minihost::kAlpha], 0.0f, 1.0f);
            const bool covered = alpha > 0;
            d[0] = covered ? p[minihost::kRed] : 0.0f;
            d[1] = covered ? (options.stOriginBottom ? 1.0f - p[minihost::kGreen] : p[minihost::kGreen]) : 0.0f;
            d[2] = 0;
            d[3] = alpha;
        }
    }
    oiio::ImageSpec spec(image.width(), image.height(), 4, oiio::TypeDesc::FLOAT);
    spec.channelnames = {"R", "G", "B", "A"};
    spec.alpha_channel = 3;
    // Positions, not colours: kept as they are, never premultiplied.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.x = placed.x;
    spec.y = placed.y;
    spec.full_x = spec.full_y = 0;
    spec.full_width = layer.width;
    spec.full_height = layer.height;
    WriteChannels(output, spec, pixels.data());
}

void WriteFfmpegMaps(const std::string& output, const minihost::RenderResult& render, Size layer,
                     const StmapOptions& options) {
    const Placed placed = Place(render, layer, options.frame.crop);
    const minihost::Image& image = placed.image;
    std::vector<uint16_t> xs(size_t(image.width()) * image.height()), ys(xs.size());
    for (int32_t y = 0; y < image.height(); ++y) {
        const uint16_t* row = image.row<uint16_t>(y);
        for (int32_t x = 0; x < image.width(); ++x) {
            const uint16_t* p = row + 4 * x;
            const size_t i = size_t(y) * image.width() + x;
            const bool covered = p[minihost::kAlpha] != 0;
            xs[i] = covered ? p[minihost::kRed] : kUnmapped;
            ys[i] = covered ? p[minihost::kGreen] : kUnmapped;
        }
    }
    oiio::ImageSpec spec(image.width(), image.height(), 1, oiio::TypeDesc::UINT16);
    spec.channelnames = {"Y"};
    WriteChannels(MapName(output, 'x'), spec, xs.data());
    WriteChannels(MapName(output, 'y'), spec, ys.data());
}

// The layer whose pixels hold their own positions.
minihost::Image CoordinateLayer(Size layer, bool ffmpeg) {
    if (ffmpeg) {
        // Whole indices; a side is at most 30000, within the 16-bit range.
        minihost::Image image(layer.width, layer.height, minihost::Depth::Bits16);
        for (int32_t y = 0; y < layer.height; ++y)
            for (int32_t x = 0; x < layer.width; ++x)
                image.setPixel(x, y, minihost::kMaxValue16, x, y, 0);
        return image;
    }
    minihost::Image image(layer.width, layer.height, minihost::Depth::Float);
    for (int32_t y = 0; y < layer.height; ++y) {
        float* row = image.row<float>(y);
        const float t = static_cast<float>((y + 0.5) / layer.height);
        for (int32_t x = 0; x < layer.width; ++x) {
            float* p = row + 4 * x;
            p[minihost::kAlpha] = 1;
            p[minihost::kRed] = static_cast<float>((x + 0.5) / layer.width);
            p[minihost::kGreen] = t;
            p[minihost::kBlue] = 0;
        }
    }
    return image;
}

} // namespace

std::string MapName(const std::string& output, char axis) {
    const auto slash = output.find_last_of('/');
    const auto dot = output.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (!hasExtension) return output + "." + axis + ".png";
    return output.substr(0, dot) + "." + axis + output.substr(dot);
}

int RunStmap(const GlobalOptions& global, const std::string& input, const std::string& size, const std::string& output,
             const StmapOptions& options) {
    const bool ffmpeg = options.format == "ffmpeg";
    if (ffmpeg) {
        CheckOutputFormat(MapName(output, 'x'));
        AtomicFile probe(MapName(output, 'x'));
    } else {
        CheckOutputFormat(output);
        AtomicFile probe(output);
    }
    const Size layerSize = LayerSize(input, size);
    Host host = OpenHost(global, options.frame.threads);
    ApplyFrameOptions(host, options.frame);
    FrameOptions frame = options.frame;
    // The inverse is found from the interpolated coordinates, whatever its format.
    const bool nearest = ffmpeg && !options.inverse; // ffmpeg's maps name whole source pixels
    frame.best = !nearest;
    frame.nearest = nearest;
    const minihost::Image layer = CoordinateLayer(layerSize, nearest);
    ProgressBar bar("stmap");
    const std::string subject = input.empty() ? "stmap" : input;
    const FrameResult result =
        RenderFrame(host, layer, frame, FrameTime(frame, host.frameRate), subject, {.bar = &bar});
    if (options.inverse)
        WriteInverseMaps(output, result.render, layerSize.width, layerSize.height, options);
    else if (ffmpeg)
        WriteFfmpegMaps(output, result.render, layerSize, options);
    else
        WriteStMap(output, result.render, layerSize, options);
    return ExitOk;
}
