// What the fuzz targets share: the module loaded once per process through our
// host, and a small layer to render.
#pragma once

#include <cstdint>
#include <memory>

#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/session.h"

namespace fuzzhost {

struct Loaded {
    std::unique_ptr<minihost::HostSession> session;
    std::shared_ptr<minihost::Effect> effect;
};

// Loaded on first use and kept: GlobalSetup runs once, as in a real host.
inline Loaded& Module() {
    static Loaded loaded = [] {
        Loaded l;
        l.session = std::make_unique<minihost::HostSession>(LATTIFOLD_MODULE_PATH, minihost::Language::English);
        l.effect = minihost::Effect::Open(*l.session);
        return l;
    }();
    return loaded;
}

// Colour that changes across the layer, with a transparent corner, so both
// renderers take their alpha paths.
inline minihost::Image Layer(int32_t width, int32_t height, minihost::Depth depth) {
    minihost::Image image(width, height, depth);
    const int32_t top = image.maxValue();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t a = (x < 3 && y < 3) ? 0 : top;
            image.setPixel(x, y, a, a ? x * top / width : 0, a ? y * top / height : 0, a ? top / 2 : 0);
        }
    return image;
}

} // namespace fuzzhost
