// A sequence of interface events against a mesh: mouse-downs with any
// modifiers, drags anywhere (also far outside the window), draws, cursor
// events and grid changes between them. Nothing may crash, leak a handle or
// leave the mesh parameter without a mesh.
#include <cstring>
#include <memory>

#include "mesh/mesh.h"
#include "minihost/core.h"
#include "minihost/services.h"
#include "minihost/window.h"
#include "shell/effect.h"
#include "ui/editing.h"

namespace {

// Only CmdEvent reaches HandleEvent, with extra taken as its EventRecord; any other command
// answers 0 and touches nothing.
HostError EventEntry(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                     void* extra) {
    return command == CmdEvent ? HandleEvent(input, output, params, outputImage, static_cast<EventRecord*>(extra)) : 0;
}

// Four entries, so a two-bit index always lands inside the table; entry 0 adds no modifier.
constexpr uint32_t kModifierBits[] = {0, HostModifierShift, HostModifierOption, HostModifierCommand};

struct Editing {
    HostInput input{};
    HostOutput output{};
    HostParam params[ParamCount]{};

    Editing(int32_t layerWidth, int32_t layerHeight) {
        input.utils = minihost::UtilityServices();
        input.inter = minihost::InterfaceServices();
        input.layerWidth = layerWidth;
        input.layerHeight = layerHeight;
        input.timeScale = 120000;
        for (int32_t p : {ParamRows, ParamColumns, ParamQuality})
            params[p].kind = HostParamKindSlider;
        params[ParamRows].identifier = 1;
        params[ParamColumns].identifier = 2;
        params[ParamQuality].identifier = 5;
        params[ParamQuality].u.slider.value = 8;
        params[ParamMesh].identifier = 4;
        params[ParamMesh].kind = HostParamKindArbitrary;
    }
    // The target points into this object, so the Editing must stay in place and outlive each use
    // of it.
    minihost::EventTarget Target() {
        minihost::EventTarget t;
        t.entry = &EventEntry;
        t.input = &input;
        t.output = &output;
        t.params = params;
        t.paramCount = ParamCount;
        return t;
    }
    // A reference to the parameter's own handle: ResampleMesh fills it through its address, and
    // later reads see whatever handle is there by then.
    HostHandle& mesh() { return params[ParamMesh].u.arb.value; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Counted before this input makes any handle, so the comparison at the end covers this input
    // alone.
    const int64_t handlesBefore = halvorsk::LiveHandleCount();
    ResetEditState();
    // The layer's size and the starting grid come from the first bytes.
    Editing e(16 + data[0] % 200, 16 + data[1] % 120);
    // The slider runs 1 to 8, and the mesh is made with one more: a byte of 10 gives a slider of 3
    // and passes 4 to ResampleMesh.
    e.params[ParamRows].u.slider.value = 1 + data[2] % 8;
    e.params[ParamColumns].u.slider.value = 1 + data[3] % 8;
    {
        HostHandle standard = nullptr;
        if (NewDefaultMesh(&e.input, &e.output, &standard) != 0) return 0;
        const HostError error = ResampleMesh(&e.input, &e.output, e.params[ParamRows].u.slider.value + 1,
                                             e.params[ParamColumns].u.slider.value + 1, standard, &e.mesh());
        // The default mesh is only the source for resampling. It goes before the error is looked
        // at, so a refused resample does not leave it behind.
        DisposeMesh(&e.input, &e.output, standard);
        if (error != 0) return 0;
    }
    {
        minihost::Window window(minihost::WindowKind::Composition, 240, 160);
        window.SetView({1 + (data[0] & 3) * 0.5, double(data[1] % 40), double(data[2] % 40)});
        minihost::Pointer pointer(window);
        // Five bytes an event: the operation, then h and v. A shorter tail is ignored.
        for (size_t at = 4; at + 5 <= size; at += 5) {
            const uint8_t op = data[at];
            int16_t h, v;
            std::memcpy(&h, data + at + 1, 2);
            std::memcpy(&v, data + at + 3, 2);
            if ((op & 0x80) == 0) { // most events land in and near the window
                // The remainder keeps its sign, so h falls in -329 to 269 and v in -219 to 179; an
                // h of -1 becomes -31.
                h = static_cast<int16_t>(h % 300 - 30);
                v = static_cast<int16_t>(v % 200 - 20);
            }
            // Two picks are joined, so at most two modifiers are held: 0x48 gives Shift and
            // Option.
            const uint32_t modifiers = kModifierBits[(op >> 3) & 3] | kModifierBits[(op >> 5) & 3];
            switch (op & 7) {
            case 0:
            case 1: pointer.MouseDown(e.Target(), h, v, modifiers); break;
            case 2:
            case 3: pointer.Drag(e.Target(), h, v, modifiers, false); break;
            case 4: pointer.Drag(e.Target(), h, v, modifiers, true); break;
            case 5: pointer.Cursor(e.Target(), h, v, modifiers); break;
            case 6: pointer.Draw(e.Target()); break;
            case 7: // the user changes Rows or Columns between gestures
                // Masking the sign bit keeps the slider in 1 to 8: a v of -1 gives 32767 % 8 + 1 =
                // 8. The mesh itself is not resampled here.
                e.params[(h & 1) ? ParamRows : ParamColumns].u.slider.value = 1 + (v & 0x7fff) % 8;
                break;
            }
            if (!e.mesh()) __builtin_trap(); // the parameter lost its value
        }
    }
    ClearEditState(&e.input, &e.output);
    DisposeMesh(&e.input, &e.output, e.mesh());
    // Any difference traps, a handle disposed once too often as well.
    if (halvorsk::LiveHandleCount() != handlesBefore) __builtin_trap(); // a handle leaked
    return 0;
}
