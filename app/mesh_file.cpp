#include "mesh_file.h"

#include <cctype>
#include <filesystem>

#include "atomic_file.h"
#include "failure.h"

namespace {

constexpr size_t kMaxMeshFileBytes = MeshFileData::kHeaderSize + MeshFileData::kVertexSize * kMaxMeshVertices * 4;

// Runs one conversion; its refusal becomes the command's error naming `name`.
template <class Conversion>
auto Named(const std::string& name, Conversion conversion) {
    try {
        return conversion();
    } catch (const minihost::MeshFormatError& e) {
        Fail(name + ": " + e.what());
    }
}

} // namespace

MeshFileData FromStoredForm(const unsigned char* bytes, size_t size, const std::string& name) {
    return Named(name, [&] { return minihost::FromStoredForm({bytes, size}); });
}

std::string ToMeshJson(const MeshFileData& mesh, const std::string& name) {
    return Named(name, [&] { return minihost::ToMeshJson(mesh) + "\n"; });
}

MeshFileData FromMeshJson(const std::string& text, const std::string& name) {
    return Named(name, [&] { return minihost::FromMeshJson(text); });
}

MeshFormat MeshFormatOf(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".json") return MeshFormat::Json;
    if (extension == ".lmesh") return MeshFormat::Stored;
    Fail(path + ": unknown mesh format \"" + extension + "\" (use .json or .lmesh)");
}

MeshFileData ReadMeshFile(const std::string& path) {
    const MeshFormat format = MeshFormatOf(path);
    const std::vector<unsigned char> bytes = ReadWholeFile(path, kMaxMeshFileBytes);
    if (format == MeshFormat::Stored) return FromStoredForm(bytes.data(), bytes.size(), path);
    return FromMeshJson(std::string(bytes.begin(), bytes.end()), path);
}

void WriteMeshFile(const std::string& path, const MeshFileData& mesh, const std::string& source) {
    if (MeshFormatOf(path) == MeshFormat::Stored) {
        WriteFileAtomically(path, ToStoredForm(mesh));
        return;
    }
    const std::string text = ToMeshJson(mesh, source);
    WriteFileAtomically(path, std::vector<unsigned char>(text.begin(), text.end()));
}
