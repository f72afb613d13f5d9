// A stored mesh from outside (a project, an .lmesh file) read by the module
// and rendered. The first byte picks the depth, the renderer and the threads;
// the rest is the stored form.
#include <cmath>
#include <cstring>
#include <span>

#include "fuzz_host.h"

namespace {

// Renders only meshes whose output stays small: the module accepts outputs up
// to 30000 pixels a side, which would only measure memory bandwidth here.
bool SmallEnough(std::span<const uint8_t> stored) {
    for (size_t at = 20; at + 4 <= stored.size(); at += 4) {
        const uint32_t bits = uint32_t(stored[at]) << 24 | uint32_t(stored[at + 1]) << 16 |
                              uint32_t(stored[at + 2]) << 8 | stored[at + 3];
        float f;
        std::memcpy(&f, &bits, 4);
        if (std::isfinite(f) && std::fabs(f) > 16) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::span<const uint8_t> stored(data + 1, size - 1);
    fuzzhost::Loaded& m = fuzzhost::Module();

    // The module's own reading, without the host's check of the header first.
    {
        HostInput input = m.effect->MakeInput();
        HostOutput output{};
        HostHandle value = nullptr;
        ArbitraryRecord record{};
        record.selector = ArbUnflatten;
        record.u.unflatten.size = static_cast<uint32_t>(stored.size());
        record.u.unflatten.buffer = stored.data();
        record.u.unflatten.place = &value;
        const HostError error = m.effect->Call(CmdArbitraryData, input, output, nullptr, nullptr, &record);
        if (error == 0 && value) {
            const std::vector<uint8_t> again = m.effect->FlattenValue(value);
            // A mesh that reads writes back the same bytes; a longer buffer's
            // tail is not part of it.
            if (again.size() > stored.size() || std::memcmp(again.data(), stored.data(), again.size()) != 0)
                __builtin_trap();
        }
        if (value)
            m.effect->DisposeValue(value);
        else if (error == 0)
            __builtin_trap(); // success without a mesh
    }

    minihost::Instance instance(m.effect);
    try {
        instance.SetMeshFromStored(stored);
    } catch (const minihost::EffectError&) {
        return 0;
    }
    if (!SmallEnough(stored)) return 0;
    instance.SetSlider(ParamQuality, 1 + (flags >> 4) % 10);
    const minihost::Depth depth = (flags & 1) ? minihost::Depth::Bits16 : minihost::Depth::Bits8;
    minihost::RenderOptions options;
    options.best = (flags & 2) != 0;
    options.threads = (flags & 4) ? 3 : 1;
    options.resolution = (flags & 8) ? minihost::Resolution::Half : minihost::Resolution::Full;
    try {
        const minihost::RenderResult r = instance.Render(fuzzhost::Layer(24, 16, depth), options);
        if (r.image.width() <= 0 || r.image.height() <= 0) __builtin_trap();
    } catch (const minihost::EffectError&) {
    }
    return 0;
}
