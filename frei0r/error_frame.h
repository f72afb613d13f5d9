// The frame the filter delivers when it cannot render: opaque red with the
// reason written on it in white, so that a broken project on a farm shows in
// every frame instead of passing plausible, unwarped frames on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RGBA8888 bytes, width x height, row by row.
std::vector<uint8_t> ErrorFrame(int32_t width, int32_t height, const std::string& message);
