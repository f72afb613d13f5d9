// A module's registration record ("PIPL" resources, one per language), read
// from its resources without running any of its code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace minihost {

struct Resource;

constexpr int32_t kRegistrationResourceId = 16000;

// Four-character codes as numbers: FourCC("kind") == 'k' << 24 | 'i' << 16 | ...
constexpr uint32_t FourCC(std::string_view code) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(i < code.size() ? code[i] : ' ');
    return value;
}
std::string FourCCText(uint32_t code); // "eFKT"

// What a registration record says of the module, strings in UTF-8.
struct RecordProperties {
    uint32_t vendor = 0; // the vendor code of the properties
    uint32_t kind = 0;
    std::string name;
    std::string category;
    std::string entryPoint; // wx86
    int32_t ePVR = 0;
    uint16_t eSVRMajor = 0;
    uint16_t eSVRMinor = 0;
    uint32_t eVER = 0;
    uint16_t eINF = 0;
    uint32_t eGLO = 0;
    std::string matchName; // eMNA
    uint32_t hvFL = 0;
    uint32_t hvRD = 0;
};

// One language's record, as it stands in the file.
struct PiplRecord : RecordProperties {
    int32_t language = 0; // Windows language identifier
};

struct LocalizedName {
    int32_t language = 0;
    std::string name;
    std::string category;
};

// The module's record: the English one (or the first when there is none),
// with every language's name and category.
struct Registration : RecordProperties {
    std::vector<LocalizedName> languages; // in resource order

    // The language's name and category, else the record's own (English).
    LocalizedName ForLanguage(int32_t language) const;
};

// Parses one "PIPL" resource. Strings are converted to UTF-8 from the
// language's code page (932 for Japanese, else 1252). Throws ModuleError with
// `what` naming the fault (file is put in front by the caller's message).
PiplRecord ParsePipl(std::span<const uint8_t> bytes, int32_t language);

// Reads every "PIPL" 16000 resource. Throws ModuleError naming `file` and the
// fault when none is there, one is malformed, or the kind is not an effect.
Registration ReadRegistration(const std::vector<Resource>& resources, const std::string& file);

} // namespace minihost
