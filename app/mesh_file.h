// Mesh files: the mesh JSON of the product and the stored form (.lmesh), the
// exact bytes the effect flattens a mesh to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct MeshFileData {
    // Ten floats per vertex: point, up, right, down, left; x then y.
    using Vertex = std::array<float, 10>;

    int32_t rows = 0;    // vertex rows
    int32_t columns = 0; // vertex columns
    std::array<int16_t, 4> bounds{}; // top, left, bottom, right
    uint32_t marker = kMarker;
    std::vector<Vertex> vertices; // row by row from the top

    static constexpr uint32_t kMarker = 0x0D0D;
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kVertexSize = 40;
};

// The largest vertex grid a file may describe: 31 cells a side is the most
// the parameters allow, but stored meshes are not bound to them.
constexpr int32_t kMaxMeshVertices = 1 << 20;

std::vector<unsigned char> ToStoredForm(const MeshFileData& mesh);
// `name` names the source in errors.
MeshFileData FromStoredForm(const unsigned char* bytes, size_t size, const std::string& name);

// Mesh JSON; refuses NaN and infinity, which JSON cannot carry.
std::string ToMeshJson(const MeshFileData& mesh, const std::string& name);
MeshFileData FromMeshJson(const std::string& text, const std::string& name);

enum class MeshFormat { Json, Stored };
// From the extension (.json, .lmesh); anything else is an error naming path.
MeshFormat MeshFormatOf(const std::string& path);

MeshFileData ReadMeshFile(const std::string& path);
// `source` names where the mesh came from, in errors about its values.
void WriteMeshFile(const std::string& path, const MeshFileData& mesh, const std::string& source);

// The shortest text that reads back as the same float; -0 keeps its sign.
std::string FloatText(float value);
