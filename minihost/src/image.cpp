/*
 * Stores frames as rows of four channels per pixel, alpha first, and converts, shrinks, pads,
 * straightens, crops and compares them. An Image draws its memory from a PixelBlock; a large block
 * goes back to one mutex-guarded store when released, and the next image of similar size takes it
 * over with its old bytes, so whoever asks for uncleared contents must write every pixel. Each
 * non-empty image carries a version from one process-wide counter, renewed when its pixels may
 * change. Downsample and AddMargins both run through PrepareLayer, which allocates the result,
 * clears the margins, then either copies the rows or hands the inside to one of the two reducers.
 */
#include "minihost/image.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <stdexcept>
#include <type_traits>

namespace minihost {
namespace {

// Row lengths in bytes are rounded up to a multiple of this, so rows must be stepped by rowBytes
// and not by width times pixel size.
constexpr int32_t kRowAlign = 16;

// For the integer channel types only: a float would fall into the 8-bit branch, which is why the
// float paths never ask for it.
template <class T> constexpr int32_t MaxOf() { return sizeof(T) == 2 ? kMaxValue16 : kMaxValue8; }

// A float channel in 16-bit steps, for at() and Compare.
int32_t FloatSteps(float v) {
    // Only NaN differs from itself. It must leave here, since converting NaN to an integer is
    // undefined.
    if (!(v == v)) return 0;
    const double steps = std::round(double{v} * kMaxValue16);
    // Clamped while still a double, because casting a value outside int32_t is undefined;
    // infinities end at the two limits.
    return static_cast<int32_t>(std::clamp(steps, -2147483647.0, 2147483647.0));
}

// Float alpha as a weight: 0..1, NaN as 0.
inline double UnitWeight(float a) { return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0; }

// Rounds to nearest with halves up, for num >= 0 and den > 0: RoundDiv(7, 2) is (7 + 1) / 2 = 4.
int64_t RoundDiv(int64_t num, int64_t den) { return (num + den / 2) / den; }

} // namespace

// ---- pixel blocks -------------------------------------------------------------

namespace {

// Smaller blocks come and go through the allocator, which keeps them itself.
constexpr size_t kKeptBlockBytes = size_t{1} << 20;
// A frame, a layer prepared for its resolution, a motion-blur sample and the
// frames an encoder holds: a few blocks cover a run of frames.
constexpr size_t kKeptBlocks = 4;
// A block serves an image up to this many times smaller than itself.
constexpr size_t kSlack = 2;

// An allocation that no image uses at present. The capacity is the length it was allocated with,
// which may exceed the size of the last image it served.
struct KeptBlock {
    uint8_t* data;
    size_t capacity;
};

// The lock guards the list. Blocks in it belong to the keeper: one is erased from the list before
// a PixelBlock takes it over, so no block has two owners.
struct Keeper {
    std::mutex lock;
    std::vector<KeptBlock> blocks; // the oldest first
};

// Never destroyed: images in static storage may go after it.
Keeper& TheKeeper() {
    static Keeper& keeper = *new Keeper;
    return keeper;
}

// The count starts at 0 and NextVersion adds one first, so 0 is never handed out and can mark an
// empty image. Relaxed order is enough, as only the uniqueness of the numbers matters.
std::atomic<uint64_t> gVersions{0};

uint64_t NextVersion() { return gVersions.fetch_add(1, std::memory_order_relaxed) + 1; }

} // namespace

// Takes the smallest kept block that fits without wasting more than kSlack allows, else allocates.
// For 3 MiB a kept 5 MiB block will do (5 / 2 <= 3) but a 7 MiB one will not (7 / 2 > 3). The size
// stays what was asked for while the capacity becomes the block's own, which Release needs to file
// it again.
PixelBlock::PixelBlock(size_t bytes) : size_(bytes), capacity_(bytes) {
    if (bytes >= kKeptBlockBytes) {
        Keeper& keeper = TheKeeper();
        std::lock_guard guard(keeper.lock);
        auto best = keeper.blocks.end();
        for (auto it = keeper.blocks.begin(); it != keeper.blocks.end(); ++it)
            if (it->capacity >= bytes && it->capacity / kSlack <= bytes &&
                (best == keeper.blocks.end() || it->capacity < best->capacity))
                best = it;
        if (best != keeper.blocks.end()) {
            data_ = best->data;
            capacity_ = best->capacity;
            keeper.blocks.erase(best);
            return;
        }
    }
    // Runs outside the keeper's lock, so a slow allocation holds up no other thread.
    data_ = new uint8_t[bytes == 0 ? 1 : bytes]; // default-initialised: not cleared
}

// The source is left with a null pointer and zero sizes, which Release ignores, so only the new
// owner gives the memory back.
PixelBlock::PixelBlock(PixelBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PixelBlock& PixelBlock::operator=(PixelBlock&& other) noexcept {
    if (this != &other) {
        // The old block must go before its pointer is overwritten, or it would leak.
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

PixelBlock::~PixelBlock() { Release(); }

// Files a large block with the keeper and frees whatever has to make way: the block itself when it
// is small, the oldest kept one when the list is full, or nothing. The members are emptied first,
// so a second call does nothing.
void PixelBlock::Release() noexcept {
    uint8_t* const data = std::exchange(data_, nullptr);
    const size_t capacity = std::exchange(capacity_, 0);
    size_ = 0;
    if (!data) return;
    // Holds the one pointer to free at the end; null means that the keeper took the block and
    // nothing was pushed out.
    uint8_t* dropped = data;
    if (capacity >= kKeptBlockBytes) {
        Keeper& keeper = TheKeeper();
        std::lock_guard guard(keeper.lock);
        try {
            if (keeper.blocks.size() >= kKeptBlocks) {
                dropped = keeper.blocks.front().data;
                keeper.blocks.erase(keeper.blocks.begin());
            } else {
                dropped = nullptr;
            }
            keeper.blocks.push_back({data, capacity});
        } catch (...) {
            // Only the branch that evicts nothing can get here: after an erase the vector already
            // has room for the new entry, so the oldest block chosen above is not lost.
            dropped = data; // no room to keep it: the allocator takes it back
        }
    }
    // Freed after the lock is released; deleting null is allowed.
    delete[] dropped;
}

size_t KeptPixelBlocks() {
    Keeper& keeper = TheKeeper();
    std::lock_guard guard(keeper.lock);
    return keeper.blocks.size();
}

// Frees the idle blocks only; those held by living images are not in the list and join it later as
// usual.
void ReleaseKeptPixelBlocks() {
    std::vector<KeptBlock> blocks;
    {
        Keeper& keeper = TheKeeper();
        std::lock_guard guard(keeper.lock);
        // Swapped out under the lock and deleted after it, so other threads wait only for the
        // swap.
        blocks.swap(keeper.blocks);
    }
    for (const KeptBlock& block : blocks)
        delete[] block.data;
}

// ---- images -----------------------------------------------------------------

Image::Image(int32_t width, int32_t height, Depth depth, Contents contents)
    : width_(width), height_(height), depth_(depth), version_(NextVersion()) {
    // Must come before the size sums, since a negative height would turn into a huge size_t below.
    if (width <= 0 || height <= 0) throw std::invalid_argument("image size must be positive");
    const int64_t pixelBytes = 4 * int64_t{ChannelBytes(depth)};
    // Computed in 64 bits so that a great width cannot overflow before the check below. With one
    // byte per channel, a width of 5 gives 20 bytes: (20 + 15) / 16 * 16 = 32.
    const int64_t row = (int64_t{width} * pixelBytes + kRowAlign - 1) / kRowAlign * kRowAlign;
    if (row > std::numeric_limits<int32_t>::max()) throw std::length_error("image too wide");
    rowBytes_ = static_cast<int32_t>(row);
    const size_t bytes = static_cast<size_t>(row) * static_cast<size_t>(height);
    pixels_ = PixelBlock(bytes);
    // The block may be a reused one holding another image's pixels, so without this the caller
    // sees those until it writes its own.
    if (contents == Contents::Transparent) std::memset(pixels_.data(), 0, bytes);
}

// The copy gets a version of its own, because from here on the two images change independently; a
// copy of an empty image keeps 0.
Image::Image(const Image& other)
    : width_(other.width_), height_(other.height_), rowBytes_(other.rowBytes_), depth_(other.depth_),
      premultiplied_(other.premultiplied_), version_(other.empty() ? 0 : NextVersion()) {
    if (other.empty()) return;
    pixels_ = PixelBlock(other.pixels_.size());
    std::memcpy(pixels_.data(), other.pixels_.data(), other.pixels_.size());
}

Image& Image::operator=(const Image& other) {
    // The copy is made in full before anything here changes, so a failed allocation leaves this
    // image as it was.
    if (this != &other) *this = Image(other);
    return *this;
}

// The version travels with the pixels, as they are still the same ones; the source becomes an
// empty image with version 0.
Image::Image(Image&& other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      rowBytes_(std::exchange(other.rowBytes_, 0)), depth_(other.depth_), premultiplied_(other.premultiplied_),
      version_(std::exchange(other.version_, 0)), pixels_(std::move(other.pixels_)) {}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        rowBytes_ = std::exchange(other.rowBytes_, 0);
        depth_ = other.depth_;
        premultiplied_ = other.premultiplied_;
        version_ = std::exchange(other.version_, 0);
        pixels_ = std::move(other.pixels_);
    }
    return *this;
}

// Call after writing pixels through a pointer obtained earlier, as such writes do not renew the
// version by themselves.
void Image::Touch() { version_ = NextVersion(); }

// Integer channels come back as stored. Float ones come in steps of 1 / kMaxValue16, so 1.0 reads
// as kMaxValue16, and values beyond 0..1 give steps beyond that range.
int32_t Image::at(int32_t x, int32_t y, int c) const {
    if (floating()) return FloatSteps(row<float>(y)[4 * x + c]);
    return deep() ? row<uint16_t>(y)[4 * x + c] : row<uint8_t>(y)[4 * x + c];
}

float Image::unit(int32_t x, int32_t y, int c) const {
    // The argument t serves only to carry the channel's type; its value is not used.
    return WithChannel(depth_, [&](auto t) {
        using T = decltype(t);
        return static_cast<float>(row<T>(y)[4 * x + c]) / static_cast<float>(MaxValue(depth_));
    });
}

// Takes the scale at() returns. Integer channels are stored by a plain cast, so the caller must
// keep the value within the depth's range; float ones may go beyond it.
void Image::set(int32_t x, int32_t y, int c, int32_t value) {
    if (floating())
        row<float>(y)[4 * x + c] = static_cast<float>(value) / kMaxValue16;
    else if (deep())
        row<uint16_t>(y)[4 * x + c] = static_cast<uint16_t>(value);
    else
        row<uint8_t>(y)[4 * x + c] = static_cast<uint8_t>(value);
}

void Image::setPixel(int32_t x, int32_t y, int32_t alpha, int32_t red, int32_t green, int32_t blue) {
    set(x, y, kAlpha, alpha);
    set(x, y, kRed, red);
    set(x, y, kGreen, green);
    set(x, y, kBlue, blue);
}

namespace {
int32_t FlagsOf(Depth depth, bool premultiplied) {
    // Premultiplication is reported for float images only; the integer depths have no such flag in
    // the record.
    if (depth == Depth::Float) return premultiplied ? HostImageFloat | HostImagePremultiplied : HostImageFloat;
    return depth == Depth::Bits16 ? HostImageDeep : 0;
}
} // namespace

// The record points into this image's block without owning it, so it must not outlive the image or
// a new assignment to it. The version is renewed at once because the receiver can write through
// the pointer; writes made later through the same record need a Touch.
HostImage Image::view() {
    Touch();
    return HostImage{FlagsOf(depth_, premultiplied_), pixels_.data(), rowBytes_, width_, height_};
}

HostImage Image::view() const {
    // The module reads layers and never writes them.
    return HostImage{FlagsOf(depth_, premultiplied_), pixels_.data(), rowBytes_, width_, height_};
}

// Equality is of size, depth and bytes; the version and the premultiplied mark are not compared.
// Float pixels are compared by their bits, so 0.0 and -0.0 differ while two NaNs of the same bits
// are equal.
bool operator==(const Image& a, const Image& b) {
    if (a.width_ != b.width_ || a.height_ != b.height_ || a.depth_ != b.depth_) return false;
    // The pixels' bytes without the row's padding, whose contents are not defined and could make
    // equal images differ.
    const size_t bytes = static_cast<size_t>(a.width_) * 4 * static_cast<size_t>(ChannelBytes(a.depth_));
    for (int32_t y = 0; y < a.height_; ++y)
        if (std::memcmp(a.row<uint8_t>(y), b.row<uint8_t>(y), bytes) != 0) return false;
    return true;
}

Image ConvertDepth(const Image& image, Depth depth, bool* clamped) {
    // Set before the early return, so the caller gets an answer on every path.
    if (clamped) *clamped = false;
    if (image.depth() == depth || image.empty()) return image;
    Image out(image.width(), image.height(), depth);
    const int32_t n = image.width() * 4;
    for (int32_t y = 0; y < image.height(); ++y) {
        if (depth == Depth::Float) {
            float* dst = out.row<float>(y);
            WithChannel(image.depth(), [&](auto t) {
                using T = decltype(t);
                const T* src = image.row<T>(y);
                const float full = static_cast<float>(image.maxValue());
                for (int32_t i = 0; i < n; ++i)
                    dst[i] = static_cast<float>(src[i]) / full;
            });
        } else if (image.floating()) {
            const float* src = image.row<float>(y);
            WithChannel(depth, [&](auto t) {
                using T = decltype(t);
                T* dst = out.row<T>(y);
                const float full = static_cast<float>(MaxValue(depth));
                bool outside = false;
                for (int32_t i = 0; i < n; ++i) {
                    const float v = src[i];
                    // The comparisons are arranged so that NaN fails the first one and becomes 0.
                    // It also differs from unit on the next line and so counts as clamped, as do
                    // values below 0 or above 1.
                    const float unit = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
                    outside |= unit != v;
                    dst[i] = static_cast<T>(std::lround(unit * full));
                }
                if (clamped && outside) *clamped = true;
            });
        } else if (depth == Depth::Bits16) {
            const uint8_t* src = image.row<uint8_t>(y);
            uint16_t* dst = out.row<uint16_t>(y);
            // Zero stays zero and kMaxValue8 becomes exactly kMaxValue16; the product is formed in
            // 64 bits.
            for (int32_t i = 0; i < n; ++i)
                dst[i] = static_cast<uint16_t>(RoundDiv(int64_t{src[i]} * kMaxValue16, kMaxValue8));
        } else {
            const uint16_t* src = image.row<uint16_t>(y);
            uint8_t* dst = out.row<uint8_t>(y);
            for (int32_t i = 0; i < n; ++i) {
                // Capped first, so that the result cannot pass kMaxValue8 and wrap round in the
                // cast.
                const int64_t v = std::min<int64_t>(src[i], kMaxValue16);
                dst[i] = static_cast<uint8_t>(RoundDiv(v * kMaxValue8, kMaxValue16));
            }
        }
    }
    return out;
}

// Rounds down but never to nothing: a width of 1001 at factor 2 gives 500, and a width of 3 at
// factor 4 gives 1.
int32_t ScaledSize(int32_t size, Resolution resolution) { return std::max(1, size / Factor(resolution)); }

namespace {

// Downsamples `in` into `out`, its top-left output pixel at (left, top).
template <class T> void DownsampleRows(const Image& in, Image& out, int32_t f, int32_t left, int32_t top) {
    const int32_t maxValue = MaxOf<T>();
    // Smaller than f only when the image itself is, in which case the single output pixel averages
    // what there is: 3 columns at factor 4. Otherwise columns left over past the last whole block
    // are not read.
    const int32_t bw = std::min(f, in.width());
    const int32_t bh = std::min(f, in.height());
    const int64_t count = int64_t{bw} * bh;
    // The cast back relies on each Resolution enumerator having its own factor as its value.
    const int32_t width = ScaledSize(in.width(), static_cast<Resolution>(f));
    const int32_t height = ScaledSize(in.height(), static_cast<Resolution>(f));
    for (int32_t oy = 0; oy < height; ++oy) {
        T* dst = out.row<T>(top + oy) + 4 * left;
        for (int32_t ox = 0; ox < width; ++ox) {
            int64_t alpha = 0;
            int64_t colour[3] = {0, 0, 0};
            for (int32_t dy = 0; dy < bh; ++dy) {
                const T* src = in.row<T>(oy * f + dy) + 4 * (ox * f);
                for (int32_t dx = 0; dx < bw; ++dx, src += 4) {
                    // Colour is weighted by alpha so that transparent pixels do not darken edges.
                    // With 8-bit channels at factor 2, one pixel of alpha 255 and red 200 beside
                    // three of alpha 0 gives alpha (255 + 2) / 4 = 64 and red 255 * 200 / 255 =
                    // 200, not 50.
                    const int64_t a = src[kAlpha];
                    alpha += a;
                    for (int c = 0; c < 3; ++c)
                        colour[c] += a * src[1 + c];
                }
            }
            T* p = dst + 4 * ox;
            p[kAlpha] = static_cast<T>(RoundDiv(alpha, count));
            // A fully transparent block has no weight to divide by and becomes zero in all
            // channels.
            for (int c = 0; c < 3; ++c)
                p[1 + c] = alpha == 0 ? T{0} : static_cast<T>(std::min<int64_t>(RoundDiv(colour[c], alpha), maxValue));
        }
    }
}

// Float: sums in double, nothing clamped but the alpha weights.
template <> void DownsampleRows<float>(const Image& in, Image& out, int32_t f, int32_t left, int32_t top) {
    const int32_t bw = std::min(f, in.width()), bh = std::min(f, in.height());
    const double count = static_cast<double>(bw) * bh;
    const int32_t width = ScaledSize(in.width(), static_cast<Resolution>(f));
    const int32_t height = ScaledSize(in.height(), static_cast<Resolution>(f));
    for (int32_t oy = 0; oy < height; ++oy)
        for (int32_t ox = 0; ox < width; ++ox) {
            double alpha = 0, colour[3] = {0, 0, 0};
            for (int32_t dy = 0; dy < bh; ++dy) {
                const float* src = in.row<float>(oy * f + dy) + 4 * (ox * f);
                for (int32_t dx = 0; dx < bw; ++dx, src += 4) {
                    const double a = UnitWeight(src[kAlpha]);
                    alpha += a;
                    // Skipping weightless pixels is more than a saving: an infinite or NaN colour
                    // times 0 is NaN and would spoil the whole block.
                    if (a > 0)
                        for (int c = 0; c < 3; ++c)
                            colour[c] += a * src[1 + c];
                }
            }
            float* p = out.row<float>(top + oy) + 4 * (left + ox);
            p[kAlpha] = static_cast<float>(alpha / count);
            for (int c = 0; c < 3; ++c)
                p[1 + c] = alpha == 0 ? 0.0f : static_cast<float>(colour[c] / alpha);
        }
}

// Lanczos-3 reduction: each output pixel weighs the 6 x factor source pixels
// on either axis around its block's centre by sinc(d) sinc(d / 3), d in
// output pixels, so detail finer than the output's pixels is filtered out
// instead of folding back as moiré (a box average lets much of it through).
// Colour is weighted by alpha as the box average weighs it. At an integer
// factor every output pixel has the same taps; edges repeat the border pixel.
struct ReduceTaps {
    int32_t first = 0; // source offset of the first tap from the block's start
    std::vector<float> weights;
};

ReduceTaps LanczosTaps(int32_t f) {
    constexpr double kLobes = 3;
    ReduceTaps taps;
    // The first source pixel whose centre lies within three output pixels of the block's centre.
    // At f = 2 this is -6 + 1 = -5, and the loop ends after k = 6, giving 12 taps with d from
    // -2.75 to 2.75.
    taps.first = -static_cast<int32_t>(kLobes) * f + (f + 1) / 2;
    double total = 0;
    std::vector<double> w;
    for (int32_t k = taps.first;; ++k) {
        const double d = (k + 0.5 - f / 2.0) / f;
        if (d >= kLobes) break;
        const double x = std::numbers::pi * d;
        // At d = 0, which odd factors reach, the formula is 0 / 0, so its limit 1 is put in.
        w.push_back(d == 0 ? 1 : kLobes * std::sin(x) * std::sin(x / kLobes) / (x * x));
        total += w.back();
    }
    // Divided by their total so that the weights sum to one and an even area keeps its value.
    for (const double v : w)
        taps.weights.push_back(static_cast<float>(v / total));
    return taps;
}

// Premultiplied float samples of one source row (alpha, then colour times
// alpha), with the border pixel repeated `pad` times on either side.
template <class T> void PremultipliedRow(const T* src, int32_t width, int32_t pad, float* out) {
    // Writes (width + 2 * pad) * 4 floats to `out`, which the caller must have sized for that.
    // Integer alpha stays on the channel's own scale here; dividing by the filtered alpha in
    // FromSums cancels it again.
    for (int32_t x = -pad; x < width + pad; ++x, out += 4) {
        const T* p = src + 4 * std::clamp(x, 0, width - 1);
        float a;
        if constexpr (std::is_same_v<T, float>)
            a = static_cast<float>(UnitWeight(p[kAlpha]));
        else
            a = static_cast<float>(p[kAlpha]);
        out[0] = a;
        for (int c = 0; c < 3; ++c)
            out[1 + c] = a > 0 ? a * static_cast<float>(p[1 + c]) : 0.0f;
    }
}

// Turns filtered sums back into a stored channel, dividing colour by alpha. The filter has
// negative weights, so alpha can come out tiny or below zero beside an edge; under 1/512 of full
// the quotient would be mostly noise, and the colour is set to 0.
template <class T> T FromSums(float alpha, float colour, bool isAlpha) {
    if constexpr (std::is_same_v<T, float>) {
        if (isAlpha) return std::clamp(alpha, 0.0f, 1.0f);
        return alpha > 1.0f / 512 ? colour / alpha : 0.0f;
    } else {
        const float maxValue = static_cast<float>(MaxOf<T>());
        const float v = isAlpha ? alpha : (alpha > maxValue / 512 ? colour / alpha : 0.0f);
        // The half makes the truncating cast round to nearest. The clamp must precede the cast, as
        // the filter can overshoot on both sides.
        return static_cast<T>(std::clamp(v + 0.5f, 0.0f, maxValue));
    }
}

// Output rows [rowBegin, rowEnd) of the reduction, a chunk at a time: the
// source rows a chunk needs are filtered across once, then combined down.
// `out` is the output's first row, rows `rowBytes` apart: taken on the
// calling thread, since handing out a row for writing marks the image.
template <class T>
void ReduceRows(const Image& in, uint8_t* out, size_t rowBytes, int32_t f, int32_t left, int32_t top,
                const ReduceTaps& taps, int32_t rowBegin, int32_t rowEnd) {
    const int32_t width = ScaledSize(in.width(), static_cast<Resolution>(f));
    const int32_t n = static_cast<int32_t>(taps.weights.size());
    // Enough border that the tap pointers stay inside `source` for every output pixel. At f = 2
    // the padding is 12 + 2 = 14, so the first pixel starts reading at -5 + 14 = 9.
    const int32_t pad = n + f;
    constexpr int32_t kChunk = 32;
    std::vector<float> source(static_cast<size_t>(in.width() + 2 * pad) * 4);
    std::vector<float> across;
    for (int32_t chunk = rowBegin; chunk < rowEnd; chunk += kChunk) {
        const int32_t chunkEnd = std::min(rowEnd, chunk + kChunk);
        // Source rows the chunk's taps touch, which may lie outside the image and are clamped when
        // read. At f = 2 the chunk of rows 0 to 31 needs -5 to 62 - 5 + 11 = 68. Neighbouring
        // chunks overlap and filter the shared rows again, the price of a small buffer.
        const int32_t first = chunk * f + taps.first, last = (chunkEnd - 1) * f + taps.first + n - 1;
        across.resize(static_cast<size_t>(last - first + 1) * size_t(width) * 4);
        for (int32_t y = first; y <= last; ++y) {
            PremultipliedRow(in.row<T>(std::clamp(y, 0, in.height() - 1)), in.width(), pad, source.data());
            float* row = across.data() + static_cast<size_t>(y - first) * size_t(width) * 4;
            for (int32_t ox = 0; ox < width; ++ox) {
                const float* s = source.data() + static_cast<size_t>(ox * f + taps.first + pad) * 4;
                float sum[4] = {0, 0, 0, 0};
                for (int32_t k = 0; k < n; ++k, s += 4) {
                    const float w = taps.weights[size_t(k)];
                    for (int c = 0; c < 4; ++c)
                        sum[c] += w * s[c];
                }
                std::copy(sum, sum + 4, row + size_t(ox) * 4);
            }
        }
        for (int32_t oy = chunk; oy < chunkEnd; ++oy) {
            T* dst = reinterpret_cast<T*>(out + size_t(top + oy) * rowBytes) + 4 * left;
            // First row of the taps for this output row within `across`, whose row 0 is source row
            // `first`; the offset comes to (oy - chunk) * f rows.
            const float* base = across.data() + static_cast<size_t>(oy * f + taps.first - first) * size_t(width) * 4;
            for (int32_t ox = 0; ox < width; ++ox) {
                float sum[4] = {0, 0, 0, 0};
                const float* s = base + size_t(ox) * 4;
                // Steps a whole row of `across` at a time, so the taps run down one column.
                for (int32_t k = 0; k < n; ++k, s += size_t(width) * 4) {
                    const float w = taps.weights[size_t(k)];
                    for (int c = 0; c < 4; ++c)
                        sum[c] += w * s[c];
                }
                T* p = dst + 4 * ox;
                p[kAlpha] = FromSums<T>(sum[0], 0, true);
                for (int c = 0; c < 3; ++c)
                    p[1 + c] = FromSums<T>(sum[0], sum[1 + c], false);
            }
        }
    }
}

// In bands of output rows, one thread each: it costs several times the box
// average, and the editor makes it at the first step of a drag.
template <class T> void ReduceLanczos(const Image& in, Image& out, int32_t f, int32_t left, int32_t top) {
    const ReduceTaps taps = LanczosTaps(f);
    const int32_t rows = ScaledSize(in.height(), static_cast<Resolution>(f));
    // At least 32 output rows per band and at most 8 bands; the lower bound of 1 also covers
    // hardware_concurrency() answering 0. On 16 hardware threads 540 rows would allow 540 / 32 =
    // 16 bands and get 8.
    const int32_t bands = std::clamp<int32_t>(static_cast<int32_t>(std::min(std::thread::hardware_concurrency(), 8u)),
                                              1, std::max(1, rows / 32));
    // Row 0 of the whole output, margins included, since ReduceRows adds `top` itself.
    uint8_t* base = out.row<uint8_t>(0);
    const size_t rowBytes = static_cast<size_t>(out.rowBytes());
    std::vector<std::thread> workers;
    for (int32_t b = 1; b < bands; ++b) {
        workers.emplace_back([&, b] {
            // Each band ends where the next begins, so every row is written by exactly one thread
            // whatever the remainder: with 540 rows in 8 bands, band 1 is 67 to 135.
            ReduceRows<T>(in, base, rowBytes, f, left, top, taps, rows * b / bands, rows * (b + 1) / bands);
        });
    }
    ReduceRows<T>(in, base, rowBytes, f, left, top, taps, 0, rows / bands);
    // The workers hold references to this function's locals, so all must be joined before it
    // returns.
    for (std::thread& t : workers)
        t.join();
}

} // namespace

// Builds the layer at the given resolution with transparent margins, which are in output pixels
// and are not scaled. An empty layer comes back as it is, without margins.
Image PrepareLayer(const Image& layer, Resolution resolution, const Margins& m, Reduction reduction) {
    if (m.left < 0 || m.top < 0 || m.right < 0 || m.bottom < 0)
        throw std::invalid_argument("margins must not be negative");
    if (layer.empty()) return layer;
    const int32_t f = Factor(resolution);
    const int32_t inner = ScaledSize(layer.width(), resolution), innerHeight = ScaledSize(layer.height(), resolution);
    // Summed in 64 bits, so that the limits below are checked before the values are narrowed to
    // int32_t.
    const int64_t w = int64_t{inner} + m.left + m.right;
    const int64_t h = int64_t{innerHeight} + m.top + m.bottom;
    if (w > std::numeric_limits<int32_t>::max() / 8 || h > std::numeric_limits<int32_t>::max())
        throw std::length_error("margins too large");
    // Every byte is written once: the margins cleared, the inside copied or averaged.
    Image out(static_cast<int32_t>(w), static_cast<int32_t>(h), layer.depth(), Image::Contents::Uninitialized);
    const size_t pixelBytes = 4 * static_cast<size_t>(ChannelBytes(layer.depth()));
    const size_t rowBytes = static_cast<size_t>(w) * pixelBytes;
    for (int32_t y = 0; y < out.height(); ++y) {
        uint8_t* row = out.row<uint8_t>(y);
        if (y < m.top || y >= m.top + innerHeight) {
            std::memset(row, 0, rowBytes);
            continue;
        }
        std::memset(row, 0, size_t(m.left) * pixelBytes);
        std::memset(row + size_t(m.left + inner) * pixelBytes, 0, size_t(m.right) * pixelBytes);
        // At full resolution the inside is copied here, between the two margins; otherwise it is
        // left unwritten until the reducer below fills it.
        if (f == 1)
            std::memcpy(row + size_t(m.left) * pixelBytes, layer.row<uint8_t>(y - m.top), size_t(inner) * pixelBytes);
    }
    if (f != 1) {
        WithChannel(layer.depth(), [&](auto t) {
            if (reduction == Reduction::Lanczos)
                ReduceLanczos<decltype(t)>(layer, out, f, m.left, m.top);
            else
                DownsampleRows<decltype(t)>(layer, out, f, m.left, m.top);
        });
    }
    return out;
}

Image Downsample(const Image& image, Resolution resolution) {
    if (resolution == Resolution::Full || image.empty()) return image;
    return PrepareLayer(image, resolution, {});
}

// Full resolution has factor 1, so this takes the copying path and the pixels inside keep their
// exact bytes.
Image AddMargins(const Image& image, const Margins& m) { return PrepareLayer(image, Resolution::Full, m); }

// Divides colour by alpha, so alpha 0.5 with a stored red of 0.25 gives red 0.5. Nothing is
// clamped, and pixels without positive alpha get colour 0. Rows are read as float, so only Float
// images may be marked premultiplied.
Image Straightened(const Image& image) {
    if (!image.premultiplied()) return image;
    Image out(image.width(), image.height(), Depth::Float, Image::Contents::Uninitialized);
    for (int32_t y = 0; y < image.height(); ++y) {
        const float* src = image.row<float>(y);
        float* dst = out.row<float>(y);
        for (int32_t x = 0; x < image.width(); ++x, src += 4, dst += 4) {
            const float a = src[kAlpha];
            dst[kAlpha] = a;
            for (int c = 1; c < 4; ++c)
                dst[c] = a > 0.0f ? src[c] / a : 0.0f;
        }
    }
    return out;
}

// The rectangle may reach past the image on any side; only the overlap is copied, and without one
// the result is returned with no pixels copied. A width or height that is not positive makes the
// Image constructor throw.
Image Crop(const Image& image, int32_t x, int32_t y, int32_t w, int32_t h) {
    Image out(w, h, image.depth());
    out.setPremultiplied(image.premultiplied());
    const int64_t bytesPerPixel = 4 * int64_t{ChannelBytes(image.depth())};
    // The overlap of the rectangle with the image, in image coordinates.
    const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t{x} + w, image.width());
    // In 64 bits, so that y + h cannot overflow for a rectangle near the integer limits.
    const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t{y} + h, image.height());
    if (x0 >= x1 || y0 >= y1) return out;
    for (int64_t sy = y0; sy < y1; ++sy) {
        const uint8_t* src = image.row<uint8_t>(static_cast<int32_t>(sy)) + x0 * bytesPerPixel;
        // Shifted by how far the rectangle starts before the image. With x = -2 and w = 5 on an
        // image 10 wide, source columns 0 to 2 go to output columns 2 to 4.
        uint8_t* dst = out.row<uint8_t>(static_cast<int32_t>(sy - y)) + (x0 - x) * bytesPerPixel;
        std::memcpy(dst, src, static_cast<size_t>((x1 - x0) * bytesPerPixel));
    }
    return out;
}

} // namespace minihost
