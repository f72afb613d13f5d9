#include "mesh_file.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "failure.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kPointNames[5] = {"point", "up", "right", "down", "left"};
constexpr size_t kMaxMeshFileBytes = MeshFileData::kHeaderSize + MeshFileData::kVertexSize * kMaxMeshVertices * 4;

void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
void PutU16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
uint32_t GetU32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The DOM builder of nlohmann-json, except that floats are converted from
// their own text straight to single precision: going through double first
// could round twice and miss the value that was written.
class FloatExactSax {
public:
    explicit FloatExactSax(Json& root) : dom_(root, true) {}
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        float f = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(f)) {
            outOfRange_ = true;
            f = std::isfinite(v) ? static_cast<float>(v) : 0.0f;
        }
        return dom_.number_float(static_cast<double>(f), text);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }
    bool OutOfRange() const { return outOfRange_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool outOfRange_ = false;
};

[[noreturn]] void Damaged(const std::string& name, const std::string& what) { Fail(name + ": " + what); }

float ReadCoordinate(const Json& value, const std::string& name, const std::string& where) {
    if (!value.is_number()) Damaged(name, where + " is not a number");
    if (value.is_number_float()) return static_cast<float>(value.get<double>()); // already exact, see FloatExactSax
    // An integer beyond the signed 64-bit range would wrap into another value.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
        Damaged(name, where + " is " + value.dump() + ", out of range");
    return static_cast<float>(value.get<int64_t>());
}

int64_t ReadInteger(const Json& object, const char* key, const std::string& name, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end()) Damaged(name, std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer()) Damaged(name, std::string("\"") + key + "\" is not an integer");
    const bool isUnsigned = it->is_number_unsigned();
    if (isUnsigned && it->get<uint64_t>() > static_cast<uint64_t>(high))
        Damaged(name, std::string("\"") + key + "\" is out of range");
    const int64_t v = isUnsigned ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    if (v < low || v > high)
        Damaged(name, std::string("\"") + key + "\" is " + std::to_string(v) + ", outside " + std::to_string(low) +
                          " to " + std::to_string(high));
    return v;
}

} // namespace

std::string FloatText(float value) {
    if (value == 0.0f && std::signbit(value)) return "-0.0"; // "-0" would read back as the integer 0
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::vector<unsigned char> ToStoredForm(const MeshFileData& mesh) {
    std::vector<unsigned char> out;
    out.reserve(MeshFileData::kHeaderSize + MeshFileData::kVertexSize * mesh.vertices.size());
    PutU32(out, static_cast<uint32_t>(mesh.rows));
    PutU32(out, static_cast<uint32_t>(mesh.columns));
    for (const int16_t b : mesh.bounds) PutU16(out, static_cast<uint16_t>(b));
    PutU32(out, mesh.marker);
    for (const auto& vertex : mesh.vertices)
        for (const float f : vertex) PutU32(out, std::bit_cast<uint32_t>(f));
    return out;
}

MeshFileData FromStoredForm(const unsigned char* bytes, size_t size, const std::string& name) {
    if (size < MeshFileData::kHeaderSize)
        Damaged(name, "truncated: " + std::to_string(size) + " bytes, shorter than the 20-byte header");
    MeshFileData mesh;
    mesh.rows = static_cast<int32_t>(GetU32(bytes));
    mesh.columns = static_cast<int32_t>(GetU32(bytes + 4));
    for (int i = 0; i < 4; ++i) mesh.bounds[i] = static_cast<int16_t>(GetU16(bytes + 8 + 2 * i));
    mesh.marker = GetU32(bytes + 16);
    if (mesh.rows < 0 || mesh.columns < 0)
        Damaged(name, "damaged header: negative grid " + std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns));
    const int64_t count = int64_t{mesh.rows} * mesh.columns;
    if (count > kMaxMeshVertices)
        Damaged(name, "damaged header: grid " + std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns) +
                          " is too large");
    const uint64_t expected = MeshFileData::kHeaderSize + MeshFileData::kVertexSize * static_cast<uint64_t>(count);
    if (size < expected)
        Damaged(name, "truncated: " + std::to_string(size) + " bytes, the grid " + std::to_string(mesh.rows) + " x " +
                          std::to_string(mesh.columns) + " needs " + std::to_string(expected));
    if (size > expected)
        Damaged(name, "damaged: " + std::to_string(size - expected) + " bytes after the last vertex");
    mesh.vertices.resize(static_cast<size_t>(count));
    const unsigned char* p = bytes + MeshFileData::kHeaderSize;
    for (auto& vertex : mesh.vertices)
        for (float& f : vertex) {
            f = std::bit_cast<float>(GetU32(p));
            p += 4;
        }
    return mesh;
}

std::string ToMeshJson(const MeshFileData& mesh, const std::string& name) {
    std::string out = "{\"format\": \"lattifold-mesh\", \"version\": 1,\n \"vertexRows\": " + std::to_string(mesh.rows) +
                      ", \"vertexColumns\": " + std::to_string(mesh.columns) + ",\n \"bounds\": [" +
                      std::to_string(mesh.bounds[0]) + ", " + std::to_string(mesh.bounds[1]) + ", " +
                      std::to_string(mesh.bounds[2]) + ", " + std::to_string(mesh.bounds[3]) + "],\n";
    // The marker is constant in every mesh the effect makes; carry any other
    // value so that a stored form still converts back bit for bit.
    if (mesh.marker != MeshFileData::kMarker) out += " \"marker\": " + std::to_string(mesh.marker) + ",\n";
    out += " \"vertices\": [";
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const auto& v = mesh.vertices[i];
        out += i == 0 ? "\n  {" : ",\n  {";
        for (int p = 0; p < 5; ++p) {
            for (int k = 0; k < 2; ++k)
                if (!std::isfinite(v[2 * p + k]))
                    Fail(name + ": vertex " + std::to_string(i) + " holds " + (std::isnan(v[2 * p + k]) ? "NaN" : "infinity") +
                         " in \"" + kPointNames[p] + "\", which mesh JSON cannot carry");
            out += std::string(p ? ", \"" : "\"") + kPointNames[p] + "\": [" + FloatText(v[2 * p]) + ", " +
                   FloatText(v[2 * p + 1]) + "]";
        }
        out += "}";
    }
    out += mesh.vertices.empty() ? "]}\n" : "\n ]}\n";
    return out;
}

MeshFileData FromMeshJson(const std::string& text, const std::string& name) {
    Json root;
    FloatExactSax sax(root);
    try {
        Json::sax_parse(text, &sax);
    } catch (const Json::exception& e) {
        std::string what = e.what();
        if (const auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
        Damaged(name, "not valid JSON: " + what);
    }
    if (sax.OutOfRange()) Damaged(name, "a number is outside the single-precision range");
    if (!root.is_object()) Damaged(name, "not a mesh: the top level is not an object");
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || *format != "lattifold-mesh")
        Damaged(name, "not a mesh: \"format\" is not \"lattifold-mesh\"");
    if (ReadInteger(root, "version", name, 0, INT32_MAX) != 1) Damaged(name, "unsupported \"version\" (only 1 is known)");

    MeshFileData mesh;
    mesh.rows = static_cast<int32_t>(ReadInteger(root, "vertexRows", name, 0, kMaxMeshVertices));
    mesh.columns = static_cast<int32_t>(ReadInteger(root, "vertexColumns", name, 0, kMaxMeshVertices));
    if (int64_t{mesh.rows} * mesh.columns > kMaxMeshVertices) Damaged(name, "the grid is too large");
    if (const auto it = root.find("bounds"); it != root.end()) {
        if (!it->is_array() || it->size() != 4) Damaged(name, "\"bounds\" is not four numbers [top, left, bottom, right]");
        for (int i = 0; i < 4; ++i) {
            const Json& b = (*it)[i];
            if (!b.is_number_integer() || b.get<int64_t>() < INT16_MIN || b.get<int64_t>() > INT16_MAX ||
                (b.is_number_unsigned() && b.get<uint64_t>() > INT16_MAX))
                Damaged(name, "\"bounds\" must hold integers from -32768 to 32767");
            mesh.bounds[i] = static_cast<int16_t>(b.get<int64_t>());
        }
    }
    if (root.contains("marker")) mesh.marker = static_cast<uint32_t>(ReadInteger(root, "marker", name, 0, UINT32_MAX));

    const auto vertices = root.find("vertices");
    if (vertices == root.end() || !vertices->is_array()) Damaged(name, "\"vertices\" is missing or not a list");
    const size_t count = static_cast<size_t>(mesh.rows) * static_cast<size_t>(mesh.columns);
    if (vertices->size() != count)
        Damaged(name, "\"vertices\" holds " + std::to_string(vertices->size()) + " vertices, the grid " +
                          std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns) + " needs " + std::to_string(count));
    mesh.vertices.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const Json& v = (*vertices)[i];
        const std::string where = "vertex " + std::to_string(i);
        if (!v.is_object()) Damaged(name, where + " is not an object");
        for (int p = 0; p < 5; ++p) {
            const auto point = v.find(kPointNames[p]);
            if (point == v.end() || !point->is_array() || point->size() != 2)
                Damaged(name, where + ": \"" + kPointNames[p] + "\" is not a pair [x, y]");
            for (int k = 0; k < 2; ++k)
                mesh.vertices[i][2 * p + k] = ReadCoordinate((*point)[k], name, where + " \"" + kPointNames[p] + "\"");
        }
    }
    return mesh;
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
