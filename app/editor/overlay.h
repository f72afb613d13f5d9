// The host's overlay: what the effect and the host draw over the picture,
// drawn again so that it shows over any picture. Inverted lines vanish over
// mid-grey, and a handle's line lying on a lattice line inverts it back; here
// every line is a light core inside a one-pixel dark halo, the selection's
// marks and handle lines are filled in an accent colour, and the whole is
// laid over the picture at an opacity.
#pragma once

#include <cstdint>
#include <vector>

#include "minihost/core.h"

namespace lattifold::editor {

class Overlay {
public:
    // What a pixel shows; a later kind wins where two meet.
    enum class Ink : uint8_t { None, Halo, Line, Soft, Mark };

    // An empty overlay for a window of width x height pixels.
    void Begin(int32_t width, int32_t height);
    // Pixels given as v x width + h.
    void Add(const std::vector<int32_t>& pixels, Ink ink);
    // The effect's drawing as the window recorded it: lines as lines, its
    // inverted squares and diamonds (the selection's marks) and the lines
    // from a square's centre to a diamond's (handle lines) as marks.
    void AddShapes(const std::vector<halvorsk::DrawnShape>& shapes);
    // Haloes every pixel added, then lays the overlay over the window's
    // pixels (alpha, red, green, blue) at `opacity` (0 to 1), and empties it.
    void Draw(uint8_t* pixels, int32_t rowBytes, double opacity);

private:
    int32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> ink_;   // per window pixel, an Ink
    std::vector<int32_t> inked_; // the pixels whose ink is not None
    std::vector<int32_t> scratch_;
};

} // namespace lattifold::editor
