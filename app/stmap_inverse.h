// The warp turned around: for every layer pixel, where it went in the output.
//
// It is made from the forward map the module itself drew (a float layer of
// source coordinates rendered at best quality), not from a second evaluation
// of the surface: the forward samples at the output's pixel centres are joined
// into triangles, each carried back into the layer, and every layer pixel
// centre inside one takes the output position interpolated there. Within a
// shard the rendered coordinates are affine, so the inverse is exact there and
// as close to the surface as the render elsewhere.
//
// Only what is visible counts: a triangle whose corners jump across a fold's
// edge (the next step far longer than the steps beside it) is left out, so a
// layer pixel hidden under a fold is found nowhere and has no coverage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "minihost/image.h"
#include "minihost/instance.h"

struct StmapOptions;

struct InverseWarp {
    int32_t width = 0, height = 0; // the layer's
    // Per layer pixel, row by row: its output position in layer pixels
    // (from the layer's top-left) and its coverage, 0 where it went nowhere.
    std::vector<float> x, y, coverage;
};

// The output's pixels that count, in output-buffer pixels (the layer's rectangle for --crop).
struct OutputWindow {
    int32_t left = 0, top = 0, right = 0, bottom = 0; // right and bottom exclusive
};

// `forward`: the rendered coordinate layer, float, alpha-first, the source
// position normalised to the layer in red and green; its top-left lies at
// (offsetX, offsetY) of the layer.
InverseWarp InvertWarp(const minihost::Image& forward, int32_t offsetX, int32_t offsetY, int32_t layerWidth,
                       int32_t layerHeight, const OutputWindow& window);

// `stmap --inverse`: the map from the rendered coordinate layer (best quality,
// float). OpenEXR: s and t of the output position over the output's display
// window (the layer's rectangle, where `render` puts it), so a map node reads
// the warped plate by its data window with or without --crop; coverage in
// alpha. ffmpeg: whole pixel indices into the output image's own grid.
void WriteInverseMaps(const std::string& output, const minihost::RenderResult& render, int32_t layerWidth,
                      int32_t layerHeight, const StmapOptions& options);

// Writes float or 16-bit channels through a temporary file (cmd_stmap.cpp).
void WriteChannels(const std::string& path, const OIIO::ImageSpec& spec, const void* pixels);
