#include "minihost/mesh_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <vector>

#include "json_exact.h"

namespace minihost {
using nlohmann::json;

namespace {

constexpr const char* kPointNames[5] = {"point", "up", "right", "down", "left"};

[[noreturn]] void Refuse(const std::string& what) { throw MeshFormatError(what); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string VertexName(size_t index, int32_t columns) {
    const size_t c = columns > 0 ? size_t(columns) : 1;
    return "vertex row " + std::to_string(index / c) + ", column " + std::to_string(index % c);
}

// The DOM builder of nlohmann-json, except that numbers inside "vertices" are
// converted from their own text straight to single precision.
class ExactSax {
public:
    explicit ExactSax(json& root) : dom_(root, true) {}
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        if (!InVertices()) return dom_.number_float(v, text);
        float f = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(f))
            Refuse("a vertex coordinate (" + std::string(text.substr(0, 40)) + ") is outside the single-precision range");
        return dom_.number_float(static_cast<double>(f), text);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
    bool key(json::string_t& v) {
        lastKey_ = v;
        return dom_.key(v);
    }
    bool end_object() { return Close() && dom_.end_object(); }
    bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
    bool end_array() { return Close() && dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        error_ = ex.what();
        position_ = position;
        return false;
    }
    const std::string& error() const { return error_; }
    std::size_t position() const { return position_; }

private:
    bool InVertices() const { return !inside_.empty() && inside_.back(); }
    bool Open() {
        // A mesh nests four levels and a project holding meshes a few more;
        // deeper is refused at its first bracket, before a tree of empty
        // arrays many times the file's size is built.
        constexpr size_t kMaxDepth = 32;
        if (inside_.size() >= kMaxDepth) Refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        inside_.push_back(InVertices() || lastKey_ == "vertices");
        lastKey_.clear();
        return true;
    }
    bool Close() {
        inside_.pop_back();
        lastKey_.clear();
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<bool> inside_;
    std::string lastKey_;
    std::string error_;
    std::size_t position_ = 0;
};

// The parser's own words without the text it quotes ("last read: '...'").
std::string SyntaxProblem(const std::string& message) {
    std::string what = message;
    if (const auto at = what.find("syntax error"); at != std::string::npos) what = what.substr(at);
    else if (const auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    if (const auto quote = what.find("; last read: '"); quote != std::string::npos) {
        const auto expected = what.find("; expected", quote);
        what.erase(quote, expected == std::string::npos ? std::string::npos : expected - quote);
    }
    return what;
}

float ReadCoordinate(const json& value, const std::string& where) {
    if (!value.is_number()) Refuse(where + " is not a number");
    if (value.is_number_float()) return static_cast<float>(value.get<double>()); // exact, see ExactSax
    // An integer beyond the signed 64-bit range would wrap into another value.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
        Refuse(where + " is " + value.dump() + ", out of range");
    return static_cast<float>(value.get<int64_t>());
}

int64_t ReadInteger(const json& object, const char* key, int64_t low, int64_t high) {
    const auto it = object.find(key);
    if (it == object.end()) Refuse(std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer()) Refuse(std::string("\"") + key + "\" is not an integer");
    const bool isUnsigned = it->is_number_unsigned();
    if (isUnsigned && it->get<uint64_t>() > static_cast<uint64_t>(high))
        Refuse(std::string("\"") + key + "\" is out of range");
    const int64_t v = isUnsigned ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    if (v < low || v > high)
        Refuse(std::string("\"") + key + "\" is " + std::to_string(v) + ", outside " + std::to_string(low) + " to " +
               std::to_string(high));
    return v;
}

} // namespace

namespace detail {

json ParseJson(std::string_view text) {
    json root;
    ExactSax sax(root);
    if (json::sax_parse(text.begin(), text.end(), &sax)) return root;
    // The parser counts the character it stopped at; lines and columns from 1.
    const size_t at = std::min(sax.position() > 0 ? sax.position() - 1 : 0, text.size());
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + long(at), '\n'));
    const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t column = at - (lineStart == std::string_view::npos || at == 0 ? 0 : lineStart + 1) + 1;
    const std::string where = "line " + std::to_string(line) + ", column " + std::to_string(column);
    if (sax.error().find("unexpected end of input") != std::string::npos)
        Refuse("not valid JSON: the text ends early, at " + where + " (is the file cut short?)");
    Refuse("not valid JSON at " + where + ": " + SyntaxProblem(sax.error()));
}

MeshData MeshFromJson(const json& root) {
    if (!root.is_object()) Refuse("not a mesh: the top level is not an object");
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || *format != "lattifold-mesh")
        Refuse("not a mesh: \"format\" is not \"lattifold-mesh\"");
    if (ReadInteger(root, "version", 0, INT32_MAX) != 1) Refuse("unsupported \"version\" (only 1 is known)");

    MeshData mesh;
    mesh.rows = static_cast<int32_t>(ReadInteger(root, "vertexRows", 0, kMaxMeshVertices));
    mesh.columns = static_cast<int32_t>(ReadInteger(root, "vertexColumns", 0, kMaxMeshVertices));
    if (int64_t{mesh.rows} * mesh.columns > kMaxMeshVertices) Refuse("the grid is too large");
    if (const auto it = root.find("bounds"); it != root.end()) {
        if (!it->is_array() || it->size() != 4) Refuse("\"bounds\" is not four numbers [top, left, bottom, right]");
        for (int i = 0; i < 4; ++i) {
            const json& b = (*it)[size_t(i)];
            if (!b.is_number_integer() || b.get<int64_t>() < INT16_MIN || b.get<int64_t>() > INT16_MAX ||
                (b.is_number_unsigned() && b.get<uint64_t>() > INT16_MAX))
                Refuse("\"bounds\" must hold integers from -32768 to 32767");
            mesh.bounds[size_t(i)] = static_cast<int16_t>(b.get<int64_t>());
        }
    }
    if (root.contains("marker")) mesh.marker = static_cast<uint32_t>(ReadInteger(root, "marker", 0, UINT32_MAX));

    const auto vertices = root.find("vertices");
    if (vertices == root.end() || !vertices->is_array()) Refuse("\"vertices\" is missing or not a list");
    const size_t count = static_cast<size_t>(mesh.rows) * static_cast<size_t>(mesh.columns);
    if (vertices->size() != count)
        Refuse("\"vertices\" holds " + std::to_string(vertices->size()) + " vertices, the grid " +
               std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns) + " needs " + std::to_string(count));
    mesh.vertices.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const json& v = (*vertices)[i];
        const std::string where = VertexName(i, mesh.columns);
        if (!v.is_object()) Refuse(where + " is not an object");
        for (int p = 0; p < 5; ++p) {
            const auto point = v.find(kPointNames[p]);
            if (point == v.end() || !point->is_array() || point->size() != 2)
                Refuse(where + ": \"" + kPointNames[p] + "\" is not a pair [x, y]");
            for (int k = 0; k < 2; ++k)
                mesh.vertices[i][size_t(2 * p + k)] =
                    ReadCoordinate((*point)[size_t(k)], where + " \"" + kPointNames[p] + "\" " + (k ? "y" : "x"));
        }
    }
    return mesh;
}

} // namespace detail

std::string FloatText(float value) {
    if (value == 0.0f && std::signbit(value)) return "-0.0"; // "-0" would read back as the integer 0
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::vector<uint8_t> ToStoredForm(const MeshData& mesh) {
    std::vector<uint8_t> out;
    out.reserve(size_t{StoredMeshHeaderBytes} + size_t{StoredMeshVertexBytes} * mesh.vertices.size());
    PutU32(out, static_cast<uint32_t>(mesh.rows));
    PutU32(out, static_cast<uint32_t>(mesh.columns));
    for (const int16_t b : mesh.bounds) PutU16(out, static_cast<uint16_t>(b));
    PutU32(out, mesh.marker);
    for (const auto& vertex : mesh.vertices)
        for (const float f : vertex) PutU32(out, std::bit_cast<uint32_t>(f));
    return out;
}

MeshData FromStoredForm(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    if (size < size_t{StoredMeshHeaderBytes})
        Refuse("truncated: " + std::to_string(size) + " bytes, shorter than the 20-byte header");
    MeshData mesh;
    mesh.rows = static_cast<int32_t>(GetU32(bytes.data()));
    mesh.columns = static_cast<int32_t>(GetU32(bytes.data() + 4));
    for (size_t i = 0; i < 4; ++i) mesh.bounds[i] = static_cast<int16_t>(GetU16(bytes.data() + 8 + 2 * i));
    mesh.marker = GetU32(bytes.data() + 16);
    const std::string grid = std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns);
    if (mesh.rows < 0 || mesh.columns < 0) Refuse("damaged header: negative grid " + grid);
    const int64_t count = int64_t{mesh.rows} * mesh.columns;
    if (count > kMaxMeshVertices) Refuse("damaged header: grid " + grid + " is too large");
    const uint64_t expected = size_t{StoredMeshHeaderBytes} + size_t{StoredMeshVertexBytes} * static_cast<uint64_t>(count);
    if (size < expected)
        Refuse("truncated: " + std::to_string(size) + " bytes, the grid " + grid + " needs " + std::to_string(expected));
    if (size > expected) Refuse("damaged: " + std::to_string(size - expected) + " bytes after the last vertex");
    mesh.vertices.resize(static_cast<size_t>(count));
    const uint8_t* p = bytes.data() + size_t{StoredMeshHeaderBytes};
    for (auto& vertex : mesh.vertices)
        for (float& f : vertex) {
            f = std::bit_cast<float>(GetU32(p));
            p += 4;
        }
    return mesh;
}

std::string NonFiniteValue(const MeshData& mesh) {
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        for (size_t k = 0; k < 10; ++k)
            if (const float f = mesh.vertices[i][k]; !std::isfinite(f))
                return VertexName(i, mesh.columns) + ": \"" + kPointNames[k / 2] + "\" " + (k % 2 ? "y" : "x") + " is " +
                       (std::isnan(f) ? "NaN" : f > 0 ? "infinity" : "-infinity");
    return {};
}

std::string ToMeshJson(const MeshData& mesh, int indent) {
    if (const std::string bad = NonFiniteValue(mesh); !bad.empty()) Refuse(bad + ", which mesh JSON cannot carry");
    const std::string pad(size_t(std::max(indent, 0)), ' ');
    std::string out = "{\"format\": \"lattifold-mesh\", \"version\": 1,\n" + pad + " \"vertexRows\": " +
                      std::to_string(mesh.rows) + ", \"vertexColumns\": " + std::to_string(mesh.columns) + ",\n" + pad +
                      " \"bounds\": [" + std::to_string(mesh.bounds[0]) + ", " + std::to_string(mesh.bounds[1]) + ", " +
                      std::to_string(mesh.bounds[2]) + ", " + std::to_string(mesh.bounds[3]) + "],\n";
    // The marker is constant in every mesh the effect makes; carry any other
    // value so that a stored form still converts back bit for bit.
    if (mesh.marker != StoredMeshMarker) out += pad + " \"marker\": " + std::to_string(mesh.marker) + ",\n";
    out += pad + " \"vertices\": [";
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const auto& v = mesh.vertices[i];
        out += (i == 0 ? "\n  " : ",\n  ") + pad + "{";
        for (size_t p = 0; p < 5; ++p)
            out += std::string(p ? ", \"" : "\"") + kPointNames[p] + "\": [" + FloatText(v[2 * p]) + ", " +
                   FloatText(v[2 * p + 1]) + "]";
        out += "}";
    }
    out += mesh.vertices.empty() ? "]}" : "\n " + pad + "]}";
    return out;
}

MeshData FromMeshJson(std::string_view text) { return detail::MeshFromJson(detail::ParseJson(text)); }

} // namespace minihost
