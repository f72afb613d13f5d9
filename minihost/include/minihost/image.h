// The host's images: four channels per pixel, alpha first, straight (not
// premultiplied) colour unless a float image says so (premultiplied()), 8-bit (0..255), 16-bit (0..32768) or 32-bit float
// channels (0..1 nominal; any value is kept, negatives and HDR above 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/host/host.h"

namespace minihost {

enum class Depth : int32_t { Bits8 = 8, Bits16 = 16, Float = 32 };

constexpr int32_t kMaxValue8 = 255;
constexpr int32_t kMaxValue16 = 32768;

// Full scale of a channel; 1 for float.
constexpr int32_t MaxValue(Depth depth) {
    return depth == Depth::Float ? 1 : depth == Depth::Bits16 ? kMaxValue16 : kMaxValue8;
}
constexpr int32_t ChannelBytes(Depth depth) { return depth == Depth::Float ? 4 : depth == Depth::Bits16 ? 2 : 1; }

// Calls f with a value of the depth's channel type, so pixel code is written once.
template <class F> decltype(auto) WithChannel(Depth depth, F&& f) {
    if (depth == Depth::Float) return f(float{});
    if (depth == Depth::Bits16) return f(uint16_t{});
    return f(uint8_t{});
}

// Channel order inside a pixel.
enum Channel : int { kAlpha = 0, kRed = 1, kGreen = 2, kBlue = 3 };

// Transparent padding around a layer's own pixels, in pixels.
struct Margins {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    friend bool operator==(const Margins&, const Margins&) = default;
};

// Pixel memory of an image. Frame-sized blocks are kept when their image goes
// and serve the next image that fits: renders follow each other at one size,
// and a fresh block would pay its page faults again on every frame. Blocks
// are thread-safe to make and drop (an encoder may drop a frame on its own
// thread).
class PixelBlock {
public:
    PixelBlock() = default;
    // `bytes` of uninitialised memory; std::bad_alloc when there is none.
    explicit PixelBlock(size_t bytes);
    PixelBlock(PixelBlock&& other) noexcept;
    PixelBlock& operator=(PixelBlock&& other) noexcept;
    PixelBlock(const PixelBlock&) = delete;
    PixelBlock& operator=(const PixelBlock&) = delete;
    ~PixelBlock();

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void Release() noexcept;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Blocks kept for reuse now, for tests and tools that watch memory.
size_t KeptPixelBlocks();
// Frees the kept blocks.
void ReleaseKeptPixelBlocks();

// An owning image. Rows may be padded: always address them through rowBytes().
//
// Every image carries a version, a number no other image and no earlier state
// of this one had: a copy gets a new one, and so does the image whenever it is
// handed out for writing (the non-const row(), set(), setPixel(), view()).
// Work derived from an image can be kept under its version.
class Image {
public:
    // What a new image holds: transparent pixels, or whatever its memory held,
    // for images that are written whole before they are read.
    enum class Contents { Transparent, Uninitialized };

    Image() = default;
    // Sizes must be positive; throws std::invalid_argument otherwise,
    // std::length_error when too large.
    Image(int32_t width, int32_t height, Depth depth, Contents contents = Contents::Transparent);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t rowBytes() const { return rowBytes_; }
    Depth depth() const { return depth_; }
    bool deep() const { return depth_ == Depth::Bits16; }
    bool floating() const { return depth_ == Depth::Float; }
    bool empty() const { return width_ == 0; }
    int32_t maxValue() const { return MaxValue(depth_); }
    uint64_t version() const { return version_; }
    // Float colour premultiplied by alpha (an OpenEXR's, kept so that colour
    // under alpha 0 survives); the module then draws premultiplied. Integer
    // images are always straight: setting it on one does nothing.
    bool premultiplied() const { return premultiplied_; }
    void setPremultiplied(bool on) { premultiplied_ = on && floating(); }

    // Row y as channels of type T: uint8_t for 8-bit, uint16_t for 16-bit, float for float images.
    template <class T> T* row(int32_t y) {
        Touch();
        return reinterpret_cast<T*>(pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(rowBytes_));
    }
    template <class T> const T* row(int32_t y) const {
        return reinterpret_cast<const T*>(pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(rowBytes_));
    }

    // Channel c of pixel (x, y), whatever the depth; a float channel counts
    // in 16-bit steps (value x 32768, rounded, NaN as 0) and is set from them.
    int32_t at(int32_t x, int32_t y, int c) const;
    void set(int32_t x, int32_t y, int c, int32_t value);
    // Channel c as a fraction of full scale: the float value itself.
    float unit(int32_t x, int32_t y, int c) const;
    // All four channels of pixel (x, y) at once.
    void setPixel(int32_t x, int32_t y, int32_t alpha, int32_t red, int32_t green, int32_t blue);

    // The record the module sees. Valid while this image lives and keeps its
    // size. The const form exists for layers, which the module only reads.
    HostImage view();
    HostImage view() const;

    // Same size, depth and pixels (row padding is ignored).
    friend bool operator==(const Image& a, const Image& b);

private:
    void Touch();
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t rowBytes_ = 0;
    Depth depth_ = Depth::Bits8;
    bool premultiplied_ = false;
    uint64_t version_ = 0;
    PixelBlock pixels_;
};

// A premultiplied image's straight copy: colour divided by a positive alpha,
// 0 under alpha 0 or below. A straight image is returned as it is.
Image Straightened(const Image& image);

// The image at another depth: 8 to 16 bits maps 255 to 32768, 16 to 8 bits
// 32768 to 255, both rounded to nearest; 16-bit values above 32768 clamp.
// To float divides by full scale; from float clamps to 0..1 (NaN as 0) and
// rounds. clamped, when given, tells whether any float value lay outside 0..1.
Image ConvertDepth(const Image& image, Depth depth, bool* clamped = nullptr);

// Render resolutions: the layer is downsampled by the factor.
enum class Resolution : int32_t { Full = 1, Half = 2, Third = 3, Quarter = 4 };

constexpr int32_t Factor(Resolution resolution) { return static_cast<int32_t>(resolution); }

// The layer size at a resolution, truncated as the module computes it
// (layer size x 1 / factor in integers); at least 1.
int32_t ScaledSize(int32_t size, Resolution resolution);

// Box-filtered downsampling to ScaledSize() in both directions: each output
// pixel averages a factor x factor block. Colour is weighted by alpha, so
// transparent neighbours do not darken edges; a fully transparent block gives
// 0 everywhere. Float alpha weighs clamped to 0..1 (NaN as 0) and float
// colour is not clamped. Full resolution returns a copy.
Image Downsample(const Image& image, Resolution resolution);

// The image with transparent padding around it. Margins must not be negative.
Image AddMargins(const Image& image, const Margins& margins);

// How a layer is reduced to a lower resolution: the box average of
// Downsample(), or a Lanczos-3 filter, which keeps detail finer than the
// reduced pixels from showing as moiré, for several times the work, spread
// over threads (an editor's frames while the mouse drags).
enum class Reduction { Box, Lanczos };

// The layer as the module reads it: downsampled to the resolution, then
// padded by the margins (in pixels of that resolution), in one pass and one
// image. Margins must not be negative.
Image PrepareLayer(const Image& layer, Resolution resolution, const Margins& margins,
                   Reduction reduction = Reduction::Box);

// The w x h rectangle whose top-left is (x, y) in the image; what lies outside
// the image is transparent.
Image Crop(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h);

} // namespace minihost
