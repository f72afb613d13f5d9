#include "mesh_file.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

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
    if (format == MeshFormat::Stored) return FromStoredForm(bytes.data(), bytes.size(), path);
    return FromMeshJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

void WriteMeshFile(const std::string& path, const MeshFileData& mesh, const std::string& source) {
    if (MeshFormatOf(path) == MeshFormat::Stored) {
        WriteFileAtomically(path, ToStoredForm(mesh));
        return;
    }
    const std::string text = ToMeshJson(mesh, source);
    WriteFileAtomically(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::string MeshOutOfReach(const MeshFileData& mesh, double width, double height, int32_t limit) {
    if (std::string bad = minihost::NonFiniteValue(mesh); !bad.empty())
        return bad + "; every coordinate must be a number";
    static constexpr const char* kNames[5] = {"point", "up", "right", "down", "left"};
    struct Extreme {
        double pixels;
        std::string where;
    };
    const auto name = [&](size_t i, size_t k) {
        return "vertex row " + std::to_string(i / size_t(mesh.columns)) + ", column " +
               std::to_string(i % size_t(mesh.columns)) + " \"" + kNames[k / 2] + "\" " + (k % 2 ? "y " : "x ") +
               FloatText(mesh.vertices[i][k]);
    };
    Extreme low[2] = {{std::numeric_limits<double>::infinity(), {}}, {std::numeric_limits<double>::infinity(), {}}};
    Extreme high[2] = {{-std::numeric_limits<double>::infinity(), {}}, {-std::numeric_limits<double>::infinity(), {}}};
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const int32_t r = int32_t(i / size_t(mesh.columns)), c = int32_t(i % size_t(mesh.columns));
        // Handles pointing out of the mesh take no part in its shape.
        const bool counts[5] = {true, r > 0, c < mesh.columns - 1, r<mesh.rows - 1, c> 0};
        for (size_t k = 0; k < 10; ++k) {
            if (!counts[k / 2]) continue;
            const size_t axis = k % 2;
            const double size = axis ? height : width;
            const double pixels = double(mesh.vertices[i][k]) * size;
            if (std::fabs(pixels) > limit)
                return name(i, k) + " is " + FloatText(float(pixels)) + " pixels from the layer's " +
                       (axis ? "top" : "left") + " edge; the output reaches " + std::to_string(limit) +
                       " pixels at most, " + (axis ? "y" : "x") + " within ±" + FloatText(float(limit / size));
            if (pixels < low[axis].pixels) low[axis] = {pixels, name(i, k)};
            if (pixels > high[axis].pixels) high[axis] = {pixels, name(i, k)};
        }
    }
    for (size_t axis = 0; axis < 2; ++axis)
        if (high[axis].pixels - low[axis].pixels > limit)
            return "the mesh spans " + FloatText(float(high[axis].pixels - low[axis].pixels)) + " pixels " +
                   (axis ? "down" : "across") + ", from " + low[axis].where + " to " + high[axis].where +
                   "; the output may be " + std::to_string(limit) + " pixels " + (axis ? "high" : "wide") + " at most";
    return {};
}
