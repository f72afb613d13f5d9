// The Lattifold mesh outside the module: its stored form (the bytes the module
// flattens a mesh to, kept in .lmesh files and older projects) and mesh JSON
// (the readable form of mesh files and projects). docs/formats.md describes
// both. Conversions are exact: every float keeps its bits, -0 included.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host/protocol.h"

namespace minihost {

struct MeshData {
    // Ten floats per vertex: point, up, right, down, left; x then y.
    using Vertex = std::array<float, 10>;

    int32_t rows = 0;                // vertex rows
    int32_t columns = 0;             // vertex columns
    std::array<int16_t, 4> bounds{}; // top, left, bottom, right
    uint32_t marker = StoredMeshMarker;
    std::vector<Vertex> vertices; // row by row from the top
};

// The largest vertex grid a file may describe: 31 cells a side is the most
// the parameters allow, but stored meshes are not bound to them.
constexpr int32_t kMaxMeshVertices = 1 << 20;

// A mesh that cannot be read or written in a form; what() says why, without
// naming the file (the caller knows it).
class MeshFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ToStoredForm(const MeshData& mesh);
MeshData FromStoredForm(std::span<const uint8_t> bytes);

// The first NaN or infinity of the mesh, which JSON cannot carry, as
// "vertex row R, column C: \"down\" y is NaN"; empty when every value is finite.
std::string NonFiniteValue(const MeshData& mesh);

// Why the effect would refuse to place this mesh on a layer of width x height
// output pixels: a coordinate that is not a number, a point beyond the
// `limit` pixels the output can reach, or a mesh spanning more than `limit`
// pixels; as "vertex row R, column C: ...". Empty when none of these holds.
std::string MeshOutOfReach(const MeshData& mesh, double width, double height, int32_t limit);

// Mesh JSON with every line after the first indented by `indent` spaces (to
// sit inside a project). Throws MeshFormatError for NaN and infinity.
std::string ToMeshJson(const MeshData& mesh, int indent = 0);
MeshData FromMeshJson(std::string_view text);

// The shortest text that reads back as the same float; -0 keeps its sign.
std::string FloatText(float value);

} // namespace minihost
