#include "minihost/mesh_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "json_exact.h"

namespace minihost {
using nlohmann::json;

namespace {

constexpr const char* kPointNames[5] = {"point", "up", "right", "down", "left"};

[[noreturn]] void Refuse(const std::string& what) { throw MeshFormatError(what); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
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

// What a parse may hold besides the text: the tree of everything but the
// vertices, and the vertices' floats. A tree of many small values takes many
// times their text (a two-byte number 32 bytes, an empty object 96), so the
// estimate below counts what each value allocates, and the parse is refused
// once it exceeds kTreeBytesPerTextByte times the text and an allowance. The
// vertices are read straight into their floats: 80 bytes at most for a vertex
// whose text takes 66 at the least. With the text itself, and an array's old
// and new storage while it grows, a mesh file or project is read in at most
// 8 times its size and 16 MB (16 MB of numbers or of empty objects take 6.8
// times; before, 20 to 35).
constexpr size_t kTreeBytesPerTextByte = 4;
constexpr size_t kTreeAllowance = size_t{16} << 20;
// Bytes a value of the tree allocates, glibc's chunk overhead included: its
// slot in an array (growth may double it), an object's map, one member's node
// with its key, a string's own block and its characters past the short-string
// buffer.
constexpr size_t kSlotBytes = 32;
constexpr size_t kObjectBytes = 64;
constexpr size_t kMemberBytes = 96;
constexpr size_t kStringBytes = 48;
constexpr size_t kShortString = 15;
size_t HeapTextBytes(size_t length) { return length > kShortString ? length + 17 : 0; }

// The "vertices" list of a mesh, read as it streams: ten floats a vertex, in
// one block, with the first fault (its vertex and what is wrong) kept for
// MeshFromJson, which knows the grid that names the vertex. The block goes
// into the tree as a binary value: the vertex count, the fault's vertex (or
// none), the fault's text with its length, then the floats.
class VertexReader {
public:
    enum class Step { Going, Done };

    void Start() { *this = VertexReader(); }
    size_t Bytes() const { return floats_.capacity() * sizeof(float) + fault_.size(); }

    Step Number(float f) {
        if (Skipped() || state_ != State::Pair) return Scalar();
        if (taken_ < 2 && faultAt_ == kNone) floats_[floats_.size() - 10 + size_t(2 * point_ + taken_)] = f;
        ++taken_;
        return Step::Going;
    }
    Step BadNumber(const std::string& value) {
        if (Skipped() || state_ != State::Pair) return Scalar();
        Fault(Coordinate() + " is " + value + ", out of range");
        ++taken_;
        return Step::Going;
    }
    Step Scalar() {
        if (Skipped()) return Step::Going;
        switch (state_) {
        case State::List: Begin(), Fault(" is not an object"), state_ = State::List; break;
        case State::Value: NotAPair(); break;
        case State::Pair: Fault(Coordinate() + " is not a number"), ++taken_; break;
        case State::Vertex: break;
        }
        return Step::Going;
    }
    Step Open(bool object) {
        if (skip_ > 0) return ++skip_, Step::Going;
        switch (state_) {
        case State::List:
            Begin();
            if (object)
                state_ = State::Vertex;
            else
                Fault(" is not an object"), Skip(State::List);
            break;
        case State::Value:
            if (point_ >= 0 && !object)
                state_ = State::Pair, taken_ = 0;
            else
                NotAPair(), Skip(State::Vertex);
            break;
        case State::Pair: Fault(Coordinate() + " is not a number"), ++taken_, Skip(State::Pair); break;
        case State::Vertex: break;
        }
        return Step::Going;
    }
    void Key(const std::string& name) {
        if (skip_ > 0 || state_ != State::Vertex) return;
        point_ = -1;
        for (int p = 0; p < 5; ++p)
            if (name == kPointNames[p]) point_ = p;
        state_ = State::Value;
    }
    Step Close() {
        if (skip_ > 0) {
            if (--skip_ == 0) state_ = after_;
            return Step::Going;
        }
        switch (state_) {
        case State::List: return Step::Done;
        case State::Pair:
            if (taken_ != 2)
                Fault(NotAPairText());
            else
                seen_ |= 1 << point_;
            state_ = State::Vertex;
            break;
        case State::Vertex:
            for (int p = 0; p < 5; ++p)
                if (!(seen_ & (1 << p))) {
                    point_ = p;
                    Fault(NotAPairText());
                    break;
                }
            state_ = State::List;
            break;
        case State::Value: break;
        }
        return Step::Going;
    }

    json::binary_t Block() const {
        json::binary_t block;
        const auto put = [&](const void* p, size_t n) {
            const auto* bytes = static_cast<const uint8_t*>(p);
            block.insert(block.end(), bytes, bytes + n);
        };
        const uint64_t count = count_, faultAt = faultAt_, length = fault_.size();
        put(&count, 8), put(&faultAt, 8), put(&length, 8), put(fault_.data(), fault_.size());
        put(floats_.data(), floats_.size() * sizeof(float));
        return block;
    }

private:
    enum class State { List, Vertex, Value, Pair };

    bool Skipped() const { return skip_ > 0; }
    void Skip(State after) { skip_ = 1, after_ = after; }
    void Begin() {
        if (++count_ > uint64_t{kMaxMeshVertices})
            Refuse("\"vertices\" holds more than the largest grid's " + std::to_string(kMaxMeshVertices) + " vertices");
        // After a fault the floats are not needed: a list of faulty vertices takes no memory.
        if (faultAt_ == kNone) floats_.resize(floats_.size() + 10);
        seen_ = 0;
    }
    std::string NotAPairText() const { return std::string(": \"") + kPointNames[point_] + "\" is not a pair [x, y]"; }
    std::string Coordinate() const { return std::string(" \"") + kPointNames[point_] + "\"" + (taken_ ? " y" : " x"); }
    void NotAPair() {
        if (point_ >= 0) Fault(NotAPairText());
        state_ = State::Vertex;
    }
    // The first fault of the list, said after the vertex's name; its vertex counts from 0.
    void Fault(const std::string& what) {
        if (faultAt_ != kNone) return;
        faultAt_ = count_ - 1;
        fault_ = what;
        std::vector<float>().swap(floats_);
    }

    static constexpr uint64_t kNone = UINT64_MAX;
    State state_ = State::List;
    State after_ = State::List;
    int skip_ = 0;
    int point_ = -1;
    int taken_ = 0;
    int seen_ = 0;
    uint64_t count_ = 0;
    uint64_t faultAt_ = kNone;
    std::string fault_;
    std::vector<float> floats_;
};

// The DOM builder of nlohmann-json, with the vertices read by VertexReader
// (numbers converted from their own text straight to single precision) and
// what the tree allocates held within the parse's bound.
class ExactSax {
public:
    ExactSax(json& root, size_t textBytes)
        : dom_(root, true), budget_(kTreeBytesPerTextByte * textBytes + kTreeAllowance) {}
    bool null() { return Scalar() || (Charge(kSlotBytes) && dom_.null()); }
    bool boolean(bool v) { return Scalar() || (Charge(kSlotBytes) && dom_.boolean(v)); }
    bool number_integer(json::number_integer_t v) {
        if (inVertices_) return Step(vertices_.Number(static_cast<float>(v)));
        return Charge(kSlotBytes) && dom_.number_integer(v);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // An integer beyond the signed 64-bit range would wrap into another value.
        if (inVertices_)
            return Step(v > uint64_t(INT64_MAX) ? vertices_.BadNumber(std::to_string(v))
                                                : vertices_.Number(static_cast<float>(v)));
        return Charge(kSlotBytes) && dom_.number_unsigned(v);
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        if (!inVertices_) return Charge(kSlotBytes) && dom_.number_float(v, text);
        float f = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(f))
            Refuse("a vertex coordinate (" + std::string(text.substr(0, 40)) +
                   ") is outside the single-precision range");
        return Step(vertices_.Number(f));
    }
    bool string(json::string_t& v) {
        return Scalar() || (Charge(kSlotBytes + kStringBytes + HeapTextBytes(v.size())) && dom_.string(v));
    }
    bool binary(json::binary_t& v) { return Scalar() || dom_.binary(v); }
    bool start_object(std::size_t n) {
        Deeper();
        if (inVertices_) return Step(vertices_.Open(true));
        return Charge(kSlotBytes + kObjectBytes) && dom_.start_object(n);
    }
    bool key(json::string_t& v) {
        if (inVertices_) return vertices_.Key(v), true;
        lastKey_ = v;
        return Charge(kMemberBytes + HeapTextBytes(v.size())) && dom_.key(v);
    }
    bool end_object() { return Shallower() ? Step(vertices_.Close()) : dom_.end_object(); }
    bool start_array(std::size_t n) {
        const bool vertices = lastKey_ == "vertices";
        Deeper();
        if (inVertices_) return Step(vertices_.Open(false));
        if (vertices) {
            inVertices_ = true;
            vertices_.Start();
            return true;
        }
        return Charge(kSlotBytes + kSlotBytes) && dom_.start_array(n);
    }
    bool end_array() { return Shallower() ? Step(vertices_.Close()) : dom_.end_array(); }
    template <class Exception> bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        error_ = ex.what();
        position_ = position;
        return false;
    }
    const std::string& error() const { return error_; }
    std::size_t position() const { return position_; }

private:
    // True when the value was the vertices' (taken by the reader).
    bool Scalar() { return inVertices_ && Step(vertices_.Scalar()); }
    // After a vertex event: the list's end puts its block into the tree.
    bool Step(VertexReader::Step step) {
        if (!Charge(0)) return false;
        if (step == VertexReader::Step::Done) {
            inVertices_ = false;
            json::binary_t block = vertices_.Block();
            vertices_.Start();
            used_ += block.capacity() + kSlotBytes;
            return dom_.binary(block);
        }
        return true;
    }
    bool Charge(size_t bytes) {
        used_ += bytes;
        if (used_ + vertices_.Bytes() > budget_)
            Refuse("holds more values than a mesh or project of its size: reading it would take over " +
                   std::to_string(kTreeBytesPerTextByte) + " times its size in memory");
        return true;
    }
    void Deeper() {
        // A mesh nests four levels and a project holding meshes a few more;
        // deeper is refused at its first bracket, before a tree of empty
        // arrays many times the file's size is built.
        constexpr size_t kMaxDepth = 32;
        if (depth_ >= kMaxDepth) Refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        ++depth_;
        lastKey_.clear();
    }
    // True when the bracket is the vertices' (the reader takes it).
    bool Shallower() {
        --depth_;
        lastKey_.clear();
        return inVertices_;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    size_t budget_;
    size_t used_ = 0;
    size_t depth_ = 0;
    bool inVertices_ = false;
    VertexReader vertices_;
    std::string lastKey_;
    std::string error_;
    std::size_t position_ = 0;
};

// The parser's own words without the text it quotes ("last read: '...'").
std::string SyntaxProblem(const std::string& message) {
    std::string what = message;
    if (const auto at = what.find("syntax error"); at != std::string::npos)
        what = what.substr(at);
    else if (const auto colon = what.find(": "); colon != std::string::npos)
        what = what.substr(colon + 2);
    if (const auto quote = what.find("; last read: '"); quote != std::string::npos) {
        const auto expected = what.find("; expected", quote);
        what.erase(quote, expected == std::string::npos ? std::string::npos : expected - quote);
    }
    return what;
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
    ExactSax sax(root, text.size());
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
    if (vertices == root.end() || !vertices->is_binary()) Refuse("\"vertices\" is missing or not a list");
    // The block ExactSax made of the list: count, fault's vertex, fault's text, floats.
    const json::binary_t& block = vertices->get_binary();
    uint64_t header[3];
    std::memcpy(header, block.data(), sizeof header);
    const size_t count = static_cast<size_t>(mesh.rows) * static_cast<size_t>(mesh.columns);
    if (header[0] != count)
        Refuse("\"vertices\" holds " + std::to_string(header[0]) + " vertices, the grid " + std::to_string(mesh.rows) +
               " x " + std::to_string(mesh.columns) + " needs " + std::to_string(count));
    const char* fault = reinterpret_cast<const char*>(block.data()) + sizeof header;
    if (header[1] != UINT64_MAX) Refuse(VertexName(size_t(header[1]), mesh.columns) + std::string(fault, header[2]));
    mesh.vertices.resize(count);
    if (count > 0) std::memcpy(mesh.vertices.data(), fault + header[2], count * sizeof(MeshData::Vertex));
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
    for (const int16_t b : mesh.bounds)
        PutU16(out, static_cast<uint16_t>(b));
    PutU32(out, mesh.marker);
    for (const auto& vertex : mesh.vertices)
        for (const float f : vertex)
            PutU32(out, std::bit_cast<uint32_t>(f));
    return out;
}

MeshData FromStoredForm(std::span<const uint8_t> bytes) {
    const size_t size = bytes.size();
    if (size < size_t{StoredMeshHeaderBytes})
        Refuse("truncated: " + std::to_string(size) + " bytes, shorter than the 20-byte header");
    MeshData mesh;
    mesh.rows = static_cast<int32_t>(GetU32(bytes.data()));
    mesh.columns = static_cast<int32_t>(GetU32(bytes.data() + 4));
    for (size_t i = 0; i < 4; ++i)
        mesh.bounds[i] = static_cast<int16_t>(GetU16(bytes.data() + 8 + 2 * i));
    mesh.marker = GetU32(bytes.data() + 16);
    const std::string grid = std::to_string(mesh.rows) + " x " + std::to_string(mesh.columns);
    if (mesh.rows < 0 || mesh.columns < 0) Refuse("damaged header: negative grid " + grid);
    const int64_t count = int64_t{mesh.rows} * mesh.columns;
    if (count > kMaxMeshVertices) Refuse("damaged header: grid " + grid + " is too large");
    const uint64_t expected =
        size_t{StoredMeshHeaderBytes} + size_t{StoredMeshVertexBytes} * static_cast<uint64_t>(count);
    if (size < expected)
        Refuse("truncated: " + std::to_string(size) + " bytes, the grid " + grid + " needs " +
               std::to_string(expected));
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
                return VertexName(i, mesh.columns) + ": \"" + kPointNames[k / 2] + "\" " + (k % 2 ? "y" : "x") +
                       " is " +
                       (std::isnan(f) ? "NaN"
                        : f > 0       ? "infinity"
                                      : "-infinity");
    return {};
}

std::string ToMeshJson(const MeshData& mesh, int indent) {
    if (const std::string bad = NonFiniteValue(mesh); !bad.empty()) Refuse(bad + ", which mesh JSON cannot carry");
    const std::string pad(size_t(std::max(indent, 0)), ' ');
    std::string out = "{\"format\": \"lattifold-mesh\", \"version\": 1,\n" + pad +
                      " \"vertexRows\": " + std::to_string(mesh.rows) +
                      ", \"vertexColumns\": " + std::to_string(mesh.columns) + ",\n" + pad + " \"bounds\": [" +
                      std::to_string(mesh.bounds[0]) + ", " + std::to_string(mesh.bounds[1]) + ", " +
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

std::string MeshOutOfReach(const MeshData& mesh, double width, double height, int32_t limit) {
    if (std::string bad = NonFiniteValue(mesh); !bad.empty()) return bad + "; every coordinate must be a number";
    struct Extreme {
        double pixels;
        std::string where;
    };
    const auto name = [&](size_t i, size_t k) {
        return VertexName(i, mesh.columns) + " \"" + kPointNames[k / 2] + "\" " + (k % 2 ? "y " : "x ") +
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

} // namespace minihost
