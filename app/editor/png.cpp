/*
 * Turns packed pixel rows into a complete PNG held in memory. The image is cut into bands of 64
 * rows, which the calling thread and its workers filter and deflate independently: each writes
 * only to its own bands and shares the pixels read-only. Once the workers have joined, the caller
 * strings the compressed bands together in image order, merges their checksums into the one that
 * ends a zlib stream, and wraps the result in PNG chunks.
 */
#include "png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lattifold::editor {
namespace {

// Most significant byte first, the order PNG fields and the zlib trailer both need: 800 (0x320)
// becomes 00 00 03 20.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
    PutU32(out, static_cast<uint32_t>(size));
    // The CRC covers type and data but not the length, so its start is taken after the length is
    // written.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    uLong crc = crc32(0, out.data() + start, static_cast<uInt>(size + 4));
    PutU32(out, static_cast<uint32_t>(crc));
}

// One band of filtered rows as raw deflate data. Every band but the last ends
// on a byte boundary (sync flush), so the bands concatenate into one stream.
struct Band {
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> compressed;
    // 1 is the Adler-32 of no bytes, not 0.
    uLong adler = 1;
};

void CompressBand(Band& band, bool last) {
    z_stream z{};
    // Level 1 with run-length matching: the window image is mostly smooth
    // picture plus thin lines, and speed matters far more than size here.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2 failed");
    // One deflate call must take the whole band, so the buffer is sized for the worst case, with a
    // little extra for the flush marker.
    band.compressed.resize(deflateBound(&z, band.filtered.size()) + 16);
    z.next_in = band.filtered.data();
    z.avail_in = static_cast<uInt>(band.filtered.size());
    z.next_out = band.compressed.data();
    z.avail_out = static_cast<uInt>(band.compressed.size());
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Only a finished stream reports Z_STREAM_END; a sync flush leaves it open and reports Z_OK.
    bool ok = last ? rc == Z_STREAM_END : rc == Z_OK;
    band.compressed.resize(z.total_out);
    deflateEnd(&z);
    if (!ok) throw std::runtime_error("deflate failed");
    // The checksum is of the filtered bytes before compression, as zlib requires.
    band.adler = adler32(1, band.filtered.data(), static_cast<uInt>(band.filtered.size()));
}

} // namespace

std::vector<uint8_t> EncodePng(const uint8_t* pixels, int32_t width, int32_t height, int channels) {
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) {
        throw std::invalid_argument("EncodePng: bad image size");
    }
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
    const int32_t rowsPerBand = 64;
    // Rounds up, so a short last band is kept: height 130 gives 193 / 64 = 3 bands of 64, 64 and 2
    // rows.
    const int32_t bandCount = (height + rowsPerBand - 1) / rowsPerBand;
    std::vector<Band> bands(static_cast<size_t>(bandCount));

    // Takes every step-th band from first, so no two threads share one: with 3 threads and 7
    // bands, thread 1 does bands 1 and 4.
    auto work = [&](int32_t first, int32_t step) {
        for (int32_t b = first; b < bandCount; b += step) {
            Band& band = bands[static_cast<size_t>(b)];
            int32_t y0 = b * rowsPerBand;
            int32_t y1 = std::min(height, y0 + rowsPerBand);
            band.filtered.resize(static_cast<size_t>(y1 - y0) * (stride + 1));
            uint8_t* out = band.filtered.data();
            for (int32_t y = y0; y < y1; ++y) {
                const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
                if (y == 0) {
                    *out++ = 0; // none: there is no row above
                    std::memcpy(out, row, stride);
                } else {
                    *out++ = 2; // up
                    // At a band's first row this reads the previous band's last row, from the
                    // source pixels, so no band waits for another.
                    const uint8_t* above = row - stride;
                    for (size_t i = 0; i < stride; ++i)
                        out[i] = static_cast<uint8_t>(row[i] - above[i]);
                }
                out += stride;
            }
            CompressBand(band, b == bandCount - 1);
        }
    };
    // hardware_concurrency may return 0 when unknown; the clamp still leaves one thread.
    int32_t threads = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 1, 8);
    threads = std::min(threads, bandCount);
    std::vector<std::thread> pool;
    for (int32_t t = 1; t < threads; ++t)
        pool.emplace_back(work, t, threads);
    work(0, threads);
    for (auto& th : pool)
        th.join();

    std::vector<uint8_t> idat;
    size_t total = 2 + 4;
    for (const Band& band : bands)
        total += band.compressed.size();
    idat.reserve(total);
    idat.push_back(0x78); // zlib header: deflate, 32 KiB window, fastest level
    idat.push_back(0x01);
    uLong adler = 1;
    for (const Band& band : bands) {
        idat.insert(idat.end(), band.compressed.begin(), band.compressed.end());
        // Combining needs the uncompressed length of the band being appended, and the bands in
        // stream order.
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filtered.size()));
    }
    PutU32(idat, static_cast<uint32_t>(adler));

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13];
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (24 - 8 * i));
        header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (24 - 8 * i));
    }
    header[8] = 8;                     // bits per channel
    header[9] = channels == 4 ? 6 : 2; // RGBA or RGB
    header[10] = header[11] = header[12] = 0;
    PutChunk(png, "IHDR", header, sizeof header);
    PutChunk(png, "IDAT", idat.data(), idat.size());
    PutChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace lattifold::editor
