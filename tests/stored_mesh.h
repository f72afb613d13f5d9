// The stored form of a mesh as the tests and fuzz targets write and read it:
// one encoder and one decoder over the layout of shell/host/protocol.h.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/host/protocol.h"

namespace storedmesh {

struct Header {
    int32_t rows = 0;                // vertex rows
    int32_t columns = 0;             // vertex columns
    std::array<int16_t, 4> bounds{}; // top, left, bottom, right
    uint32_t marker = StoredMeshMarker;
};

inline void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

inline uint32_t GetBE32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The header and then `values` (ten floats a vertex, in the stored order)
// as they are: the count is not checked against the header, so tests can
// write damaged forms too.
inline std::vector<uint8_t> Encode(const Header& header, std::span<const float> values) {
    std::vector<uint8_t> out;
    out.reserve(StoredMeshHeaderBytes + 4 * values.size());
    PutBE32(out, static_cast<uint32_t>(header.rows));
    PutBE32(out, static_cast<uint32_t>(header.columns));
    for (const int16_t b : header.bounds) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(b) >> 8));
        out.push_back(static_cast<uint8_t>(b));
    }
    PutBE32(out, header.marker);
    for (const float f : values)
        PutBE32(out, std::bit_cast<uint32_t>(f));
    return out;
}

struct Decoded {
    Header header;
    std::vector<float> values;
};

// Nothing when the bytes are shorter than the header or their length does
// not match the vertex counts.
inline std::optional<Decoded> Decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < StoredMeshHeaderBytes) return std::nullopt;
    Decoded d;
    d.header.rows = static_cast<int32_t>(GetBE32(bytes.data()));
    d.header.columns = static_cast<int32_t>(GetBE32(bytes.data() + 4));
    for (int i = 0; i < 4; ++i)
        d.header.bounds[size_t(i)] = static_cast<int16_t>(bytes[size_t(8 + 2 * i)] << 8 | bytes[size_t(9 + 2 * i)]);
    d.header.marker = GetBE32(bytes.data() + 16);
    if (d.header.rows < 0 || d.header.columns < 0) return std::nullopt;
    const uint64_t count = uint64_t(d.header.rows) * uint64_t(d.header.columns);
    if (StoredMeshHeaderBytes + StoredMeshVertexBytes * count != bytes.size()) return std::nullopt;
    d.values.resize(size_t(count) * 10);
    for (size_t i = 0; i < d.values.size(); ++i)
        d.values[i] = std::bit_cast<float>(GetBE32(bytes.data() + StoredMeshHeaderBytes + 4 * i));
    return d;
}

} // namespace storedmesh
