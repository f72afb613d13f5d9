/*
 * Reads and writes meshes in either of two forms, chosen by the path's extension, and turns the
 * host's format errors into the command's own. Reading settles the form first, since it decides
 * both the size limit and the decoder. Writing converts the whole mesh in memory before the file
 * is touched, so a mesh the conversion refuses leaves an existing file as it was.
 */
#include "mesh_file.h"

#include <cctype>
#include <filesystem>

#include "atomic_file.h"
#include "failure.h"

namespace {

constexpr size_t kMaxMeshFileBytes =
    size_t{StoredMeshHeaderBytes} + size_t{StoredMeshVertexBytes} * kMaxMeshVertices * 4;
// The longest vertex mesh JSON holds is about 230 characters (ten floats of
// up to 15): whatever `mesh convert` writes, it reads back.
constexpr size_t kMaxMeshJsonBytes = 4096 + size_t{256} * kMaxMeshVertices;

// Runs one conversion; its refusal becomes the command's error naming `name`.
template <class Conversion> auto Named(const std::string& name, Conversion conversion) {
    // Only MeshFormatError is translated; other exceptions, such as std::bad_alloc, pass through
    // unchanged.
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

MeshFileData FromMeshJson(std::string_view text, const std::string& name) {
    return Named(name, [&] { return minihost::FromMeshJson(text); });
}

MeshFormat MeshFormatOf(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    // Makes "A.JSON" count as .json. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values, which a plain char may hold.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".json") return MeshFormat::Json;
    if (extension == ".lmesh") return MeshFormat::Stored;
    Fail(path + ": unknown mesh format \"" + extension + "\" (use .json or .lmesh)");
}

MeshFileData ReadMeshFile(const std::string& path) {
    const MeshFormat format = MeshFormatOf(path);
    const std::vector<unsigned char> bytes =
        ReadWholeFile(path, format == MeshFormat::Stored ? kMaxMeshFileBytes : kMaxMeshJsonBytes);
    // The decoders get views into `bytes`, which stays alive until the function returns.
    if (format == MeshFormat::Stored) return FromStoredForm(bytes.data(), bytes.size(), path);
    return FromMeshJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

void WriteMeshFile(const std::string& path, const MeshFileData& mesh, const std::string& source) {
    // An unknown extension fails here, before any conversion.
    if (MeshFormatOf(path) == MeshFormat::Stored) {
        WriteFileAtomically(path, ToStoredForm(mesh));
        return;
    }
    const std::string text = ToMeshJson(mesh, source);
    WriteFileAtomically(path, std::vector<unsigned char>(text.begin(), text.end()));
}
