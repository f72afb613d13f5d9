// Image files through OpenImageIO, converted to and from the host's pixels:
// four channels, alpha first, straight colour, 8-bit 0-255 or 16-bit 0-32768.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "minihost/image.h"

// The largest side the host can place (its output bounds are 16-bit).
constexpr int32_t kMaxImageSide = 30000;
// The largest layer side: the output of a layer is two pixels wider and
// taller than the deformed box, and must itself fit kMaxImageSide.
constexpr int32_t kMaxLayerSide = kMaxImageSide - 2;

// forcedDepth: 0 keeps the file's depth (8-bit stays 8, anything deeper is 16),
// 8 or 16 converts.
minihost::Image ReadPicture(const std::string& path, int forcedDepth);

// Where the picture sits relative to the layer's top-left, and the layer's
// size: OpenEXR records both (data and display window), PNG the position
// (oFFs), TIFF the position when it is not negative (XPOSITION, YPOSITION).
struct Placement {
    int32_t x = 0;
    int32_t y = 0;
    int32_t layerWidth = 0;
    int32_t layerHeight = 0;
};

// Checks that `path` names a format the image library can write; called
// before any work so that a bad name fails at once.
void CheckOutputFormat(const std::string& path);

// Writes atomically (temporary file, then rename).
void WritePicture(const std::string& path, const minihost::Image& picture, const Placement& placement);

