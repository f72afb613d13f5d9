// Building blocks for module-loading tests: registration records, string
// resources and resource directories made byte by byte, and copies of the
// fixture modules with such a directory written into their resource section.
#pragma once

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "minihost/module.h"
#include "minihost/registration.h"

namespace fixture {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xFF);
}
inline void Put32BigEndian(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back((v >> (8 * i)) & 0xFF);
}

struct Property {
    std::string key; // four characters
    Bytes data;
};

inline Bytes Number32(uint32_t v) {
    Bytes b;
    Put32(b, v);
    return b;
}
inline Bytes Pascal(const std::string& raw) { // a length byte, then the bytes as given
    Bytes b{static_cast<uint8_t>(raw.size())};
    b.insert(b.end(), raw.begin(), raw.end());
    return b;
}
inline Bytes CString(const std::string& s, size_t size) {
    Bytes b(s.begin(), s.end());
    b.resize(size, 0);
    return b;
}

// The twelve properties of an effect's record; `name` and `category` are raw
// bytes in the language's code page.
inline std::vector<Property> EffectProperties(const std::string& name = "Lattifold",
                                              const std::string& category = "Distort",
                                              const std::string& entry = "main") {
    Bytes svr;
    Put16(svr, 12);
    Put16(svr, 12);
    return {
        {"kind", Number32(minihost::FourCC("eFKT"))},
        {"name", Pascal(name)},
        {"catg", Pascal(category)},
        {"wx86", CString(entry, std::max<size_t>(8, entry.size() + 1))},
        {"ePVR", Number32(2)},
        {"eSVR", svr},
        {"eVER", Number32(0x00100000)},
        {"eINF", Bytes{0, 0}},
        {"eGLO", Number32(0x02008240)},
        {"eMNA", Pascal("OSTR LATTIFOLD")},
        {"hvFL", Number32(1)},
        {"hvRD", Number32(0)},
    };
}

constexpr uint32_t kVendor = minihost::FourCC("HVSK");

inline Bytes Pipl(const std::vector<Property>& properties) {
    Bytes b;
    Put16(b, 1);
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(properties.size()));
    for (const Property& p : properties) {
        Put32(b, kVendor);
        Put32(b, minihost::FourCC(p.key));
        Put32(b, 0);
        Put32(b, static_cast<uint32_t>(p.data.size()));
        b.insert(b.end(), p.data.begin(), p.data.end());
        b.insert(b.end(), (4 - p.data.size() % 4) % 4, 0); // data padded to a multiple of four
    }
    return b;
}

// An "LSTR" resource of raw (code page) strings.
inline Bytes Lstr(const std::vector<std::string>& strings) {
    Bytes b;
    Put32BigEndian(b, static_cast<uint32_t>(strings.size()));
    for (const std::string& s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    if (b.size() % 2) b.push_back(0);
    return b;
}

struct Entry {
    std::string type;
    int32_t id;
    int32_t language;
    Bytes data;
};

inline Bytes Directory(const std::vector<Entry>& entries) {
    Bytes b{'H', 'V', 'R', 'S'};
    Put32(b, 1);
    Put32(b, static_cast<uint32_t>(entries.size()));
    uint32_t offset = static_cast<uint32_t>(12 + 20 * entries.size());
    for (const Entry& e : entries) {
        b.insert(b.end(), e.type.begin(), e.type.end());
        Put32(b, static_cast<uint32_t>(e.id));
        Put32(b, static_cast<uint32_t>(e.language));
        Put32(b, offset);
        Put32(b, static_cast<uint32_t>(e.data.size()));
        offset += static_cast<uint32_t>(e.data.size());
    }
    for (const Entry& e : entries)
        b.insert(b.end(), e.data.begin(), e.data.end());
    return b;
}

// UTF-8 text in a code page ("CP932"), as a module's resources carry it.
inline std::string Utf8To(const std::string& text, const char* codePage) {
    iconv_t cd = iconv_open(codePage, "UTF-8");
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    char* to = out.data();
    size_t inLeft = text.size(), outLeft = out.size();
    iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string WriteTemporary(const Bytes& bytes, const std::string& stem) {
    static std::atomic<int> counter{0};
    const auto dir = std::filesystem::temp_directory_path() / ("minihost-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / (stem + "-" + std::to_string(counter++) + ".so");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// A copy of the module at `path` with `section` written over its resource
// section (which must be large enough); the rest of the section stays zero.
inline std::string WithResources(const std::string& path, const Bytes& section) {
    Bytes file = ReadFile(path);
    const minihost::FileRange range = minihost::FindResourceSection(file, path);
    if (section.size() > range.size) throw std::runtime_error("fixture resource section too small");
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(range.offset), range.size, 0);
    std::copy(section.begin(), section.end(), file.begin() + static_cast<std::ptrdiff_t>(range.offset));
    return WriteTemporary(file, std::filesystem::path(path).stem().string());
}

// The usual resources: an English record, and a German one.
inline Bytes StandardResources(const std::string& entry = "main") {
    return Directory({
        {"PIPL", 16000, 1033, Pipl(EffectProperties("Lattifold", "Distort", entry))},
        {"PIPL", 16000, 1031, Pipl(EffectProperties("Lattifold", "Verzerren", entry))},
    });
}

} // namespace fixture
