// A small PNG encoder for the editor's window images: 8-bit RGB or RGBA, the
// "up" filter and fast deflate, compressed in bands on several threads, since
// the image is encoded after every edit and its time is part of the latency.
#pragma once

#include <cstdint>
#include <vector>

namespace lattifold::editor {

// pixels: height rows of width x channels bytes (channels 3 or 4), tightly packed.
std::vector<uint8_t> EncodePng(const uint8_t* pixels, int32_t width, int32_t height, int channels);

} // namespace lattifold::editor
