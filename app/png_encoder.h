// PNG encoding in bands of rows deflated on several threads at once: for the
// command's output files and for the editor's window images, whose encoding
// is part of the latency of every edit. Each band is deflated on its own and
// ends on a byte boundary (a sync flush), so the bands join into the one
// zlib stream PNG holds; the bytes depend on the band size, never on the
// number of threads. Only a few bands are held at once, so the memory is a
// small part of the picture's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct PngLayout {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 4; // 3 (RGB) or 4 (RGBA)
    int bits = 8;     // 8, or 16 (big-endian samples)
    // The position PNG's oFFs chunk records, in pixels; written when `offsets`.
    bool offsets = false;
    int32_t x = 0;
    int32_t y = 0;
};

struct PngDeflate {
    int level = 6; // zlib's 0 (stored) to 9
    // For pictures encoded again and again: the "up" filter on every row and
    // run-length matching, instead of the filter that suits each row best.
    bool quick = false;
};

// Fills row `y` in file order: width x channels samples of bits / 8 bytes.
// Called from several threads at once, for different rows.
using PngRows = std::function<void(int32_t y, uint8_t* row)>;
// Takes the file's bytes in order; false stops the encoding.
using PngSink = std::function<bool(const uint8_t* data, size_t size)>;

// Encodes the picture on `threads` threads (at least 1); returns false when
// the sink refused bytes. A layout outside PNG's limits throws std::invalid_argument.
bool EncodePng(const PngLayout& layout, const PngDeflate& deflate, int threads, const PngRows& rows,
               const PngSink& sink);

// The editor's window image: height rows of width x channels bytes (3 or 4),
// tightly packed, encoded quickly on up to 8 threads.
std::vector<uint8_t> EncodePng(const uint8_t* pixels, int32_t width, int32_t height, int channels);
