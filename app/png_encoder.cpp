#include "png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Rows deflated together. A band starts a fresh deflate history, which costs
// a little size at its first rows; 32 rows of any useful width make that
// negligible, and give a 4K frame 68 bands to share out.
constexpr int32_t kBandRows = 32;

void PutU32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// One chunk made of up to three pieces (the zlib header, a band, the check
// value), so that a band goes out without being copied.
bool PutChunk(const PngSink& sink, const char type[4], std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    size_t size = 0;
    for (const auto& part : parts)
        size += part.second;
    uint8_t head[8];
    PutU32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    for (const auto& part : parts)
        if (part.second > 0) crc = crc32(crc, part.first, static_cast<uInt>(part.second));
    uint8_t tail[4];
    PutU32(tail, static_cast<uint32_t>(crc));
    if (!sink(head, sizeof head)) return false;
    for (const auto& part : parts)
        if (part.second > 0 && !sink(part.first, part.second)) return false;
    return sink(tail, sizeof tail);
}

uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// How far a filtered row is from zero, as signed bytes: the usual guess at
// which filter deflates best.
uint64_t Cost(const uint8_t* bytes, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(bytes[i]))));
    return sum;
}

// What one thread keeps between bands: its deflate stream and row buffers.
class BandCoder {
public:
    BandCoder(const PngDeflate& deflate, size_t stride, int pixelBytes)
        : quick_(deflate.quick), stride_(stride), pixelBytes_(pixelBytes), above_(stride), row_(stride),
          filtered_((deflate.quick ? 1 : 5) * (stride + 1)) {
        // A raw stream (-15): the zlib header and check value are the file's, not the band's.
        if (deflateInit2(&z_, std::clamp(deflate.level, 0, 9), Z_DEFLATED, -15, 8,
                         deflate.quick ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("PNG: cannot start deflate");
    }
    ~BandCoder() { deflateEnd(&z_); }
    BandCoder(const BandCoder&) = delete;
    BandCoder& operator=(const BandCoder&) = delete;

    struct Band {
        std::vector<uint8_t> bytes; // deflated, `size` of them used
        size_t size = 0;
        uLong adler = 1; // of the filtered rows
        size_t filteredBytes = 0;
    };

    void Code(const PngRows& rows, int32_t y0, int32_t y1, bool last, Band& band) {
        if (y0 > 0)
            rows(y0 - 1, above_.data());
        else
            std::fill(above_.begin(), above_.end(), uint8_t{0}); // the filters see zeros above the top row
        deflateReset(&z_);
        const size_t bound = deflateBound(&z_, static_cast<uLong>((y1 - y0) * (stride_ + 1))) + 64;
        if (band.bytes.size() < bound) band.bytes.resize(bound);
        z_.next_out = band.bytes.data();
        z_.avail_out = static_cast<uInt>(band.bytes.size());
        band.adler = 1;
        band.filteredBytes = 0;
        for (int32_t y = y0; y < y1; ++y) {
            rows(y, row_.data());
            const uint8_t* filtered = Filter();
            band.adler = adler32(band.adler, filtered, static_cast<uInt>(stride_ + 1));
            band.filteredBytes += stride_ + 1;
            Deflate(band, filtered, stride_ + 1, Z_NO_FLUSH);
            std::swap(above_, row_);
        }
        Deflate(band, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
        band.size = z_.total_out;
    }

private:
    void Deflate(Band& band, const uint8_t* data, size_t size, int flush) {
        z_.next_in = const_cast<uint8_t*>(data);
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            if (z_.avail_out == 0) { // past the bound: grow, keeping what is done
                const size_t done = z_.total_out;
                band.bytes.resize(band.bytes.size() * 2);
                z_.next_out = band.bytes.data() + done;
                z_.avail_out = static_cast<uInt>(band.bytes.size() - done);
            }
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("PNG: deflate failed");
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) return;
        }
    }

    // The filter type byte and the filtered row: "up" when quick, else the
    // filter of the five whose bytes lie nearest zero.
    const uint8_t* Filter() {
        const uint8_t* r = row_.data();
        const uint8_t* u = above_.data();
        const size_t n = stride_, bpp = static_cast<size_t>(pixelBytes_);
        if (quick_) {
            uint8_t* out = filtered_.data();
            out[0] = 2;
            for (size_t i = 0; i < n; ++i)
                out[1 + i] = static_cast<uint8_t>(r[i] - u[i]);
            return out;
        }
        uint8_t* f[5];
        for (int k = 0; k < 5; ++k) {
            f[k] = filtered_.data() + k * (n + 1);
            f[k][0] = static_cast<uint8_t>(k);
            ++f[k];
        }
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? r[i - bpp] : 0, b = u[i], c = i >= bpp ? u[i - bpp] : 0;
            f[0][i] = r[i];
            f[1][i] = static_cast<uint8_t>(r[i] - a);
            f[2][i] = static_cast<uint8_t>(r[i] - b);
            f[3][i] = static_cast<uint8_t>(r[i] - ((a + b) >> 1));
            f[4][i] = static_cast<uint8_t>(r[i] - Paeth(a, b, c));
        }
        int best = 0;
        uint64_t least = std::numeric_limits<uint64_t>::max();
        for (int k = 0; k < 5; ++k)
            if (const uint64_t cost = Cost(f[k], n); cost < least) {
                least = cost;
                best = k;
            }
        return f[best] - 1;
    }

    z_stream z_{};
    const bool quick_;
    const size_t stride_;
    const int pixelBytes_;
    std::vector<uint8_t> above_, row_, filtered_;
};

} // namespace

bool EncodePng(const PngLayout& layout, const PngDeflate& deflate, int threads, const PngRows& rows,
               const PngSink& sink) {
    if (layout.width <= 0 || layout.height <= 0 || (layout.channels != 3 && layout.channels != 4) ||
        (layout.bits != 8 && layout.bits != 16))
        throw std::invalid_argument("PNG: a picture of that size or layout cannot be written");
    const int pixelBytes = layout.channels * layout.bits / 8;
    const size_t stride = static_cast<size_t>(layout.width) * static_cast<size_t>(pixelBytes);
    if (stride + 1 > std::numeric_limits<uInt>::max() / 2) throw std::invalid_argument("PNG: the picture is too wide");

    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!sink(kSignature, sizeof kSignature)) return false;
    uint8_t header[13];
    PutU32(header, static_cast<uint32_t>(layout.width));
    PutU32(header + 4, static_cast<uint32_t>(layout.height));
    header[8] = static_cast<uint8_t>(layout.bits);
    header[9] = layout.channels == 4 ? 6 : 2; // RGBA or RGB
    header[10] = header[11] = header[12] = 0; // deflate, adaptive filters, not interlaced
    if (!PutChunk(sink, "IHDR", {{header, sizeof header}})) return false;
    if (layout.offsets) {
        uint8_t offsets[9];
        PutU32(offsets, static_cast<uint32_t>(layout.x));
        PutU32(offsets + 4, static_cast<uint32_t>(layout.y));
        offsets[8] = 0; // in pixels
        if (!PutChunk(sink, "oFFs", {{offsets, sizeof offsets}})) return false;
    }

    const int32_t bandCount = (layout.height + kBandRows - 1) / kBandRows;
    const int level = std::clamp(deflate.level, 0, 9);
    // zlib's header: deflate with a 32 KB window, and the level class it was made at.
    const uint8_t zlibHeader[2] = {0x78, static_cast<uint8_t>(level < 2    ? 0x01
                                                              : level < 6  ? 0x5e
                                                              : level == 6 ? 0x9c
                                                                           : 0xda)};
    uLong adler = 1;
    // Band b out, in order: the first carries the zlib header, the last the check value.
    const auto put = [&](int32_t b, const BandCoder::Band& band) {
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredBytes));
        uint8_t check[4];
        PutU32(check, static_cast<uint32_t>(adler));
        return PutChunk(
            sink, "IDAT",
            {{zlibHeader, b == 0 ? 2 : 0}, {band.bytes.data(), band.size}, {check, b == bandCount - 1 ? 4 : 0}});
    };
    const auto span = [&](int32_t b) { return std::pair{b * kBandRows, std::min(layout.height, (b + 1) * kBandRows)}; };

    const auto alone = [&] {
        BandCoder coder(deflate, stride, pixelBytes);
        BandCoder::Band band;
        for (int32_t b = 0; b < bandCount; ++b) {
            const auto [y0, y1] = span(b);
            coder.Code(rows, y0, y1, b == bandCount - 1, band);
            if (!put(b, band)) return false;
        }
        return PutChunk(sink, "IEND", {});
    };
    threads = std::clamp(threads, 1, bandCount);
    if (threads == 1) return alone();

    // Workers deflate bands into a ring of slots a few more than themselves,
    // while this thread puts them out in order and frees their slots.
    const int32_t window = threads + 2;
    std::vector<BandCoder::Band> slots(static_cast<size_t>(window));
    std::vector<char> ready(static_cast<size_t>(window), 0);
    std::mutex lock;
    std::condition_variable changed;
    int32_t next = 0, emitted = 0;
    bool stop = false;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            BandCoder coder(deflate, stride, pixelBytes);
            for (;;) {
                int32_t b;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return stop || next >= bandCount || next < emitted + window; });
                    if (stop || next >= bandCount) return;
                    b = next++;
                }
                const auto [y0, y1] = span(b);
                coder.Code(rows, y0, y1, b == bandCount - 1, slots[static_cast<size_t>(b % window)]);
                {
                    const std::lock_guard guard(lock);
                    ready[static_cast<size_t>(b % window)] = 1;
                }
                changed.notify_all();
            }
        } catch (...) {
            {
                const std::lock_guard guard(lock);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
            changed.notify_all();
        }
    };
    const auto halt = [&] {
        {
            const std::lock_guard guard(lock);
            stop = true;
        }
        changed.notify_all();
    };
    std::vector<std::thread> pool;
    bool written = true;
    try {
        for (int t = 0; t < threads; ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::exception&) {
                break; // as many as could be had (std::system_error, or std::bad_alloc under an address-space limit)
            }
        }
        if (pool.empty()) return alone();
        for (int32_t b = 0; b < bandCount && written; ++b) {
            const size_t slot = static_cast<size_t>(b % window);
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stop || ready[slot] != 0; });
                if (stop) break;
            }
            written = put(b, slots[slot]);
            {
                const std::lock_guard guard(lock);
                ready[slot] = 0;
                ++emitted;
            }
            changed.notify_all();
        }
    } catch (...) {
        halt();
        for (std::thread& t : pool)
            t.join();
        throw;
    }
    halt();
    for (std::thread& t : pool)
        t.join();
    if (failure) std::rethrow_exception(failure);
    return written && PutChunk(sink, "IEND", {});
}

std::vector<uint8_t> EncodePng(const uint8_t* pixels, int32_t width, int32_t height, int channels) {
    const size_t stride = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(channels, 0));
    std::vector<uint8_t> png;
    const PngLayout layout{.width = width, .height = height, .channels = channels, .bits = 8};
    // Level 1 with run-length matching: the window image is mostly smooth
    // picture plus thin lines, and speed matters far more than size here.
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    EncodePng(
        layout, {.level = 1, .quick = true}, threads,
        [&](int32_t y, uint8_t* row) { std::memcpy(row, pixels + static_cast<size_t>(y) * stride, stride); },
        [&](const uint8_t* data, size_t size) {
            png.insert(png.end(), data, data + size);
            return true;
        });
    return png;
}
