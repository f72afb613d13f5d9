// The frei0r filter as a host program drives it, with any parameter values:
// a frame size from the first two bytes, then calls of nine bytes each (what
// to call, and a double) setting and reading parameters, switching projects
// and rendering frames at any time, in place or not. The filter must never
// take its host down, whatever the values and the order of the calls.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_process.h"

extern "C" {
#include <frei0r.h>
}

namespace fs = std::filesystem;

namespace {

// What the project parameter is set to: real projects, and the ways a host
// or its user gets it wrong.
std::vector<std::string> ProjectChoices() {
    const fs::path corpus = fs::path(LATTIFOLD_SOURCE_DIR) / "tests/fuzz/corpus/project";
    return {(corpus / "seed-keyframed").string(),
            (corpus / "seed-still").string(),
            (corpus / "seed-meshjson").string(),
            (corpus / "seed-truncated").string(),
            corpus.string(), // a folder
            (corpus / "no-such-project").string(),
            ""};
}

double DoubleAt(const uint8_t* p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("LATTIFOLD_MODULE", LATTIFOLD_MODULE_PATH, 1);
    fuzzprocess::KeepModuleLoaded(LATTIFOLD_MODULE_PATH); // each project loads it again
    f0r_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const std::vector<std::string> projects = ProjectChoices();
    const unsigned width = 1 + data[0] % 48, height = 1 + data[1] % 32;
    const size_t pixels = size_t(width) * height;
    f0r_instance_t filter = f0r_construct(width, height);
    if (!filter) __builtin_trap();
    std::vector<uint32_t> in(pixels), out(pixels);
    for (size_t i = 0; i < pixels; ++i)
        in[i] = uint32_t(i * 2654435761u) | 0xff000000u;
    for (size_t at = 2; at + 9 <= size; at += 9) {
        const uint8_t op = data[at];
        const double value = DoubleAt(data + at + 1);
        const int index = op >> 4; // beyond the last parameter too
        switch (op & 7) {
        case 0:
        case 1: { // a double or bool parameter (1 to 3), or one past the last (5)
            f0r_param_double d = value;
            const int target = 1 + index % 4;
            f0r_set_param_value(filter, &d, target == 4 ? 5 : target);
            break;
        }
        case 2: { // the project, or the time unit (4) when the byte after says so
            static const std::vector<std::string> units = {"auto", "seconds", "milliseconds", "hours", ""};
            const bool unit = data[at + 3] & 1;
            const std::string& name =
                unit ? units[size_t(data[at + 1]) % units.size()] : projects[size_t(data[at + 1]) % projects.size()];
            f0r_param_string text = data[at + 2] == 0xff ? nullptr : const_cast<char*>(name.c_str());
            f0r_set_param_value(filter, &text, unit ? 4 : 0);
            break;
        }
        case 3: { // read back what was set
            f0r_param_info_t info{};
            f0r_get_param_info(&info, index);
            double d = 0;
            f0r_param_string text = nullptr;
            const bool string = index == 0 || index == 4;
            f0r_get_param_value(filter, string ? static_cast<void*>(&text) : static_cast<void*>(&d), index);
            if (string && text == nullptr) __builtin_trap();
            break;
        }
        case 4:
        case 5: // a frame
            f0r_update(filter, value, in.data(), out.data());
            break;
        case 6: { // a frame rendered in place
            std::vector<uint32_t> frame = in;
            f0r_update(filter, value, frame.data(), frame.data());
            break;
        }
        case 7: // a frame the host passes without buffers
            f0r_update(filter, value, nullptr, out.data());
            break;
        }
    }
    f0r_destruct(filter);
    return 0;
}
