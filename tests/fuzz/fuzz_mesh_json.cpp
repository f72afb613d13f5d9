// Mesh JSON from outside: read, refused with an error, or written back to the
// stored form and read again to the same numbers.
#include <cstring>
#include <stdexcept>
#include <string>

#include "mesh_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MeshFileData mesh;
    try {
        mesh = FromMeshJson(text, "fuzz.json");
    } catch (const std::exception&) {
        return 0;
    }
    const std::vector<unsigned char> stored = ToStoredForm(mesh);
    const MeshFileData back = FromStoredForm(stored.data(), stored.size(), "fuzz.lmesh");
    if (back.rows != mesh.rows || back.columns != mesh.columns || back.vertices.size() != mesh.vertices.size() ||
        std::memcmp(back.vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(MeshFileData::Vertex)))
        __builtin_trap();
    const MeshFileData again = FromMeshJson(ToMeshJson(back, "fuzz.json"), "fuzz.json");
    if (again.vertices.size() != mesh.vertices.size() ||
        std::memcmp(again.vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(MeshFileData::Vertex)))
        __builtin_trap(); // JSON numbers must read back to the same floats
    return 0;
}
