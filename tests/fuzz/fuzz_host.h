// What the fuzz targets share: the module loaded once per process through our
// host, and the reliability tests' small layer to render.
#pragma once

#include <cstdint>
#include <memory>

#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/session.h"
#include "tests/reliability/layer.h"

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

using reliability::Layer;

} // namespace fuzzhost
