/*
 * Saves a project (layer path, frame rate, editor settings, sliders, the mesh and its keyframes)
 * as JSON text and loads it back into an Instance. Saving checks the settings, turns a snapshot of
 * the instance into text and then replaces the file, normally by renaming a finished temporary
 * over it. Loading goes from bytes to JSON, checks format and version, reads the settings, and
 * builds a complete ParamState that the instance takes in one step. Problems found on the way are
 * thrown as Bad and leave as a ProjectError naming the file. Both directions share the slider
 * table, the limits and the base64 alphabet, so a change on one side needs its match on the other.
 */
#include "minihost/project.h"
#include "minihost/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json_exact.h"
#include "minihost/instance.h"
#include "minihost/mesh_json.h"

namespace minihost {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFormat = "lattifold-project";
// Version 1 kept meshes only as base64 of the stored form; 2 writes mesh JSON.
// Both load; either kind of mesh value loads in either version.
constexpr int kVersion = 2;
// Far beyond any real project; keeps a wrong file from being read whole.
constexpr std::uintmax_t kMaxProjectBytes = 256u << 20;
// Both rate limits are also spelled out in the error texts of SaveProject and ReadInfo; change
// them together.
constexpr double kMaxFrameRate = 10000;
// One frame must last no longer than host time can hold (about 17895 s); a
// slower rate left every render failing on its frame duration.
constexpr double kMinFrameRate = 0.001;

// The position indexes ParamState::sliders and is also what Instance::definition is asked for; the
// key is the slider's name under "parameters" in the file.
struct SliderName {
    int32_t position;
    const char* key;
};
// ProjectText writes these in table order and ReadState demands each of them, so a row added here
// makes older projects without that key fail to load.
constexpr std::array<SliderName, 3> kSliders{
    {{ParamRows, "rows"}, {ParamColumns, "columns"}, {ParamQuality, "quality"}}};

// A character's index here is its 6-bit digit: the encoder indexes the string, the decoder
// searches it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A problem found while reading; the caller adds the file name.
struct Bad {
    std::string what;
    // Stays 0 unless the effect itself refused the data, as when ReadMesh passes on an
    // EffectError's code.
    HostError code = 0;
};

// Bad does not derive from std::exception, so LoadProject needs its own handler for it. The
// noreturn mark lets functions such as ReadMesh end in a Fail without returning a value.
[[noreturn]] void Fail(const std::string& what, HostError code = 0) { throw Bad{what, code}; }

// The reference points into the parsed document, which must outlive it. A key holding null counts
// as present and is left to the caller's type check.
const json& Member(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) Fail(where + ": \"" + key + "\" is missing");
    return *it;
}

double ReadTime(const json& value, const std::string& where) {
    if (!value.is_number()) Fail(where + ": the time is not a number");
    const double t = value.get<double>();
    // Times become int32 ticks.
    const double limit = std::numeric_limits<int32_t>::max() / double(kTimeScale);
    // The limit applies to the magnitude, so negative times pass too. SecondsToTicks is later
    // applied to these times when keyframes are compared.
    if (!std::isfinite(t) || std::fabs(t) > limit) Fail(where + ": the time " + value.dump() + " is out of range");
    return t;
}

// Accepts JSON integers only: 5 is read, while 5.0 is a floating-point number to the library and
// is refused.
int32_t ReadInteger(const json& value, const std::string& where) {
    if (!value.is_number_integer()) Fail(where + ": the value is not an integer");
    // The JSON parser stores non-negative integers as unsigned 64-bit, and these must be compared
    // unsigned. Read as int64_t, 18446744073709551615 would become -1 and pass the signed check
    // below.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max()))
            Fail(where + ": the value " + value.dump() + " is out of range");
    } else {
        const int64_t v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            Fail(where + ": the value " + value.dump() + " is out of range");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

ParamState::Slider ReadSlider(const json& entry, const HostParam& def, const std::string& where) {
    if (!entry.is_object()) Fail(where + " is not an object");
    // Takes the location as an argument so that a bad keyframe is reported by its index, while a
    // bad constant is reported by the slider's name.
    const auto inRange = [&](int32_t v, const std::string& at) {
        if (v < def.u.slider.validMin || v > def.u.slider.validMax)
            Fail(at + ": the value " + std::to_string(v) + " is outside " + std::to_string(def.u.slider.validMin) +
                 " to " + std::to_string(def.u.slider.validMax));
        return v;
    };
    ParamState::Slider slider;
    const bool hasValue = entry.contains("value"), hasKeys = entry.contains("keyframes");
    // Equal flags mean both keys are there or neither is, and both cases are refused.
    if (hasValue == hasKeys) Fail(where + ": needs either \"value\" or \"keyframes\"");
    if (hasValue) {
        slider.constant = inRange(ReadInteger(entry["value"], where), where);
        return slider;
    }
    const json& keys = entry["keyframes"];
    if (!keys.is_array() || keys.empty()) Fail(where + ".keyframes is not a list of keyframes");
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string at = where + ".keyframes[" + std::to_string(i) + "]";
        if (!keys[i].is_object()) Fail(at + " is not an object");
        const double t = ReadTime(Member(keys[i], "time", at), at);
        slider.keys.push_back({t, inRange(ReadInteger(Member(keys[i], "value", at), at), at)});
    }
    // The file may list keyframes in any order. ReadTime has already refused non-finite times,
    // which keeps this comparison a valid ordering.
    std::sort(slider.keys.begin(), slider.keys.end(),
              [](const SliderKeyframe& a, const SliderKeyframe& b) { return a.time < b.time; });
    // Times are compared as ticks, not as doubles: two times that differ slightly but fall on the
    // same tick would be one moment to the host. After the sort such pairs are neighbours, so one
    // pass finds them.
    for (size_t i = 1; i < slider.keys.size(); ++i)
        if (SecondsToTicks(slider.keys[i].time) == SecondsToTicks(slider.keys[i - 1].time))
            Fail(where + ": two keyframes at time " + std::to_string(slider.keys[i].time));
    // A keyframed slider has no "value" in the file, so its constant takes the value of the
    // earliest keyframe.
    slider.constant = slider.keys.front().value;
    return slider;
}

// A mesh value: mesh JSON, or base64 of the stored form (older projects, and
// meshes holding NaN or infinity, which JSON numbers cannot carry).
MeshValue ReadMesh(const json& value, const Instance& instance, const std::string& where) {
    // Both spellings end up as stored-form bytes here, so the effect's own UnflattenValue judges
    // mesh JSON and base64 alike.
    std::vector<uint8_t> bytes;
    if (value.is_object()) {
        try {
            bytes = ToStoredForm(detail::MeshFromJson(value));
        } catch (const MeshFormatError& e) {
            Fail(where + ": " + e.what());
        }
    } else if (value.is_string()) {
        try {
            bytes = DecodeBase64(value.get<std::string>());
        } catch (const std::invalid_argument& e) {
            Fail(where + ": " + e.what());
        }
    } else {
        Fail(where + " is neither mesh JSON nor a base64 string");
    }
    try {
        return MeshValue(instance.effect(), instance.effect()->UnflattenValue(bytes));
    } catch (const EffectError& e) {
        Fail(where + ": the mesh cannot be read (" + e.what() + ")", e.code());
    }
}

// The text of a mesh value at `indent`: mesh JSON, exact to the bit, or the
// stored form in base64 when a value is not finite (JSON has no NaN).
std::string MeshText(const MeshValue& value, int indent) {
    const std::vector<uint8_t> stored = value.Stored();
    const MeshData mesh = FromStoredForm(stored);
    // The dump adds the quotes that make this a JSON string. ReadMesh tells the two forms apart by
    // JSON type, object or string, so no extra marker is written.
    if (!NonFiniteValue(mesh).empty()) return json(EncodeBase64(stored)).dump();
    return ToMeshJson(mesh, indent);
}

// Gives the shortest digits that read back as the same double, so 0.1 stays 0.1. A non-finite
// value would come out as null, which the readers refuse as not a number.
std::string Number(double value) { return json(value).dump(); }

std::string SliderText(const ParamState::Slider& slider) {
    if (slider.keys.empty()) return "{\"value\": " + std::to_string(slider.constant) + "}";
    std::string out = "{\"keyframes\": [";
    for (size_t i = 0; i < slider.keys.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"time\": " + Number(slider.keys[i].time) +
               ", \"value\": " + std::to_string(slider.keys[i].value) + "}";
    return out + "]}";
}

// The whole project as text, laid out by hand so that mesh numbers keep their
// shortest single-precision spelling (the JSON library would print doubles).
std::string ProjectText(const ParamState& state, const ProjectInfo& info) {
    // The strict handler makes the dump throw on a layer name that is not UTF-8, which SaveProject
    // reports as such. The other strings placed between quotes by hand here are fixed names that
    // need no escaping.
    std::string out =
        "{\n  \"format\": \"" + std::string(kFormat) + "\",\n  \"version\": " + std::to_string(kVersion) +
        ",\n  \"layer\": " + json(info.layer.generic_string()).dump(-1, ' ', false, json::error_handler_t::strict) +
        ",\n  \"frameRate\": " + Number(info.frameRate) + ",\n  \"best\": " + (info.best ? "true" : "false");
    // Settings equal to the default are left out; ReadInfo then keeps the default it started with.
    if (!(info.softSelection == SoftSelection{}))
        out += std::string(",\n  \"softSelection\": {\"on\": ") + (info.softSelection.on ? "true" : "false") +
               ", \"radius\": " + Number(info.softSelection.radius) + "}";
    if (info.range)
        out += ",\n  \"range\": {\"first\": " + std::to_string(info.range->first) +
               ", \"last\": " + std::to_string(info.range->last) + "}";
    out += ",\n  \"parameters\": {";
    for (size_t i = 0; i < kSliders.size(); ++i)
        out += std::string(i ? ",\n    \"" : "\n    \"") + kSliders[i].key +
               "\": " + SliderText(state.sliders.at(size_t(kSliders[i].position)));
    out += "\n  },\n  \"mesh\": {\n    \"value\": " + MeshText(state.mesh, 4);
    if (!state.meshKeys.empty()) {
        out += ",\n    \"keyframes\": [";
        for (size_t i = 0; i < state.meshKeys.size(); ++i) {
            const auto& [t, value] = state.meshKeys[i];
            // The easing list may be shorter than the key list; keys beyond its end count as
            // linear. Linear is not written either, and ReadMeshKeys assumes it when the key is
            // missing.
            const Easing easing = i < state.meshEasing.size() ? state.meshEasing[i] : Easing::Linear;
            out += std::string(i ? ",\n" : "\n") + "      {\"time\": " + Number(t);
            if (easing != Easing::Linear) out += std::string(", \"easing\": \"") + EasingName(easing) + "\"";
            out += ",\n       \"value\": " + MeshText(value, 7) + "}";
        }
        out += "\n    ]";
    }
    return out + "\n  }\n}\n";
}

// Save refuses what load would refuse, so that a saved project always reads back.
bool IsFrameRate(double rate) { return std::isfinite(rate) && rate >= kMinFrameRate && rate <= kMaxFrameRate; }
// The range's last frame must be a time host time can hold.
bool IsRange(const FrameRange& range, double rate) {
    // Divides by the rate, so callers must have passed it through IsFrameRate first, as both
    // SaveProject and ReadInfo do. Frame 240 at 24 frames a second lies at 10 s.
    return range.first >= 0 && range.last >= range.first &&
           range.last / rate <= std::numeric_limits<int32_t>::max() / double(kTimeScale);
}
// A NUL would cut the path short when the image is opened.
bool IsLayerName(const std::string& name) { return !name.empty() && name.find('\0') == std::string::npos; }

std::vector<uint8_t> ReadWholeFile(const fs::path& file) {
    std::error_code ec;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) Fail("cannot be read (" + ec.message() + ")");
    if (size > kMaxProjectBytes) Fail("is too large for a project (" + std::to_string(size) + " bytes)");
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail("cannot be opened");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a file that became shorter after its size was taken, which would otherwise leave
    // zero bytes at the end of the buffer.
    if (static_cast<size_t>(in.gcount()) != bytes.size()) Fail("cannot be read completely");
    return bytes;
}

} // namespace

ProjectError::ProjectError(const fs::path& file, const std::string& problem, HostError code)
    : std::runtime_error(file.string() + ": " + problem), file_(file), code_(code) {}

fs::path ProjectInfo::ResolvedLayer(const fs::path& projectFile) const {
    if (layer.is_absolute()) return layer;
    // A relative layer is taken from the project's folder, not the working directory, so project
    // and image can be moved together.
    return projectFile.parent_path() / layer;
}

fs::path RelativeLayerPath(const fs::path& layer, const fs::path& projectFile) {
    const fs::path base = fs::absolute(projectFile).parent_path();
    // Works on the path text alone, without following symbolic links or needing the files to
    // exist. Layer /a/img/x.png with project /a/proj/p.json gives ../img/x.png.
    const fs::path rel = fs::absolute(layer).lexically_normal().lexically_relative(base.lexically_normal());
    // An empty result means no relative path could be formed; the absolute one is stored instead.
    return rel.empty() ? fs::absolute(layer) : rel;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes make (4 + 2) / 3 * 4 = 8 characters, padding included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes remain, and the missing low bits are zero. The single byte 0x4D gives v
        // = 0x4D0000, digits 19 and 16, and so "TQ==".
        const uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<uint8_t> DecodeBase64(const std::string& text) {
    // With whole groups assured, the loops below can read four characters at a time without
    // passing the end. Empty text passes and gives no bytes.
    if (text.size() % 4 != 0) throw std::invalid_argument("base64 length is not a multiple of 4");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int digit;
            // Padding is accepted in the last two places of the last group and nowhere else;
            // elsewhere '=' falls through to the alphabet search and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
                digit = 0;
            } else {
                // strchr would find a NUL at the string's terminator and yield digit 64, hence the
                // test of c. Once padding has begun, a further digit is refused, as in "TQ=A".
                const char* at = c ? std::strchr(kAlphabet, c) : nullptr;
                if (!at || padding) throw std::invalid_argument("invalid base64 character");
                digit = static_cast<int>(at - kAlphabet);
            }
            v = v << 6 | uint32_t(digit);
        }
        // Each padding character drops one byte: "TQ==" gives v = 0x4D0000 with padding 2, so only
        // 0x4D is kept.
        out.push_back(uint8_t(v >> 16));
        if (padding < 2) out.push_back(uint8_t(v >> 8));
        if (padding < 1) out.push_back(uint8_t(v));
    }
    return out;
}

namespace {

// Writes bytes through a temporary file beside the file replaced (a symbolic
// link's target), keeping its mode; returns "" or what failed.
std::string TryWriteAtomically(const fs::path& file, std::span<const uint8_t> bytes) {
    // The error number comes in as an argument, so it is read before later calls can change errno.
    const auto problem = [](const char* step, int error) {
        return std::string("cannot be written (") + step + ": " + std::strerror(error) + ")";
    };
    Replacement plan;
    try {
        plan = PlanReplacement(file.string());
    } catch (const std::runtime_error& e) {
        return std::string("cannot be written (") + e.what() + ")";
    }
    // Here the target is written in place, with no temporary file and no rename, so an error
    // midway leaves behind what was already written.
    if (plan.direct) {
        const int fd = OpenDirect(plan.target);
        if (fd < 0) return problem("open", errno);
        const int error = WriteAll(fd, bytes.data(), bytes.size());
        // An interrupted close is not counted as a failure. If the write failed too, that earlier
        // error is the one reported.
        if (::close(fd) != 0 && error == 0 && errno != EINTR) return problem("close", errno);
        return error == 0 ? std::string() : problem("write", error);
    }
    std::string temp = plan.pattern;
    // Replaces the X's in temp with the name it chose, so temp must be a writable copy of the
    // pattern. The later unlink and rename use that name.
    const int fd = ::mkostemps(temp.data(), plan.suffixLength, O_CLOEXEC);
    if (fd < 0) return problem("create a temporary file", errno);
    // Used while the descriptor is still open. After the close below, the failure branches unlink
    // by themselves, since closing twice could hit a descriptor reused by another thread.
    const auto abandon = [&](const char* step, int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return problem(step, error);
    };
    // A write may take fewer bytes than asked, so it is repeated from where it stopped. A result
    // of zero sets no errno and is reported as EIO rather than retried forever.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("write", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    // mkostemps creates the file readable and writable by its owner alone, so the mode has to be
    // set before the rename makes it the project.
    if (const int error = ApplyMode(fd, plan)) return abandon("keep the mode", error);
    // The data must reach the disk before the rename; otherwise a crash could leave the project's
    // name on an incomplete file.
    if (::fsync(fd) != 0) return abandon("fsync", errno);
    if (::close(fd) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        return problem("close", error);
    }
    // The old file stays whole up to this point; the rename swaps in the new one in a single step.
    if (::rename(temp.c_str(), plan.target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return problem("rename", error);
    }
    // The new file is already in place, so nothing from here on is reported as a failed write.
    SyncFolder(plan.target);
    return {};
}

} // namespace

void WriteFileAtomically(const fs::path& file, std::span<const uint8_t> bytes) {
    if (const std::string problem = TryWriteAtomically(file, bytes); !problem.empty())
        throw std::runtime_error(file.string() + ": " + problem);
}

void SaveProject(const fs::path& file, const Instance& instance, const ProjectInfo& info) {
    if (!IsFrameRate(info.frameRate)) throw ProjectError(file, "the frame rate must be a number from 0.001 to 10000");
    if (!IsLayerName(info.layer.generic_string())) throw ProjectError(file, "the layer image has no valid file name");
    if (info.range && !IsRange(*info.range, info.frameRate))
        throw ProjectError(file, "the range must run from a frame 0 or later to one no earlier");
    std::string text;
    try {
        // The text is complete before the disk is touched, so a mesh or name that cannot be stored
        // leaves the existing file as it was.
        text = ProjectText(instance.Snapshot(), info);
    } catch (const EffectError& e) {
        throw ProjectError(file, std::string("the mesh cannot be stored (") + e.what() + ")", e.code());
    } catch (const MeshFormatError& e) {
        throw ProjectError(file, std::string("the mesh cannot be stored (") + e.what() + ")");
    } catch (const json::exception&) {
        throw ProjectError(file, "the layer image's name is not UTF-8 text");
    }
    const std::string problem =
        TryWriteAtomically(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!problem.empty()) throw ProjectError(file, problem);
}

namespace {

// The format and version, before anything else is read.
void CheckFormat(const json& doc) {
    if (!doc.is_object()) Fail("is not a project (not a JSON object)");
    const json& format = Member(doc, "format", "the project");
    if (format != kFormat) Fail("is not a project (\"format\" is " + format.dump() + ")");
    const json& version = Member(doc, "version", "the project");
    // The error text names the readable versions itself and must be changed along with kVersion.
    if (!version.is_number_integer() || version.get<int64_t>() < 1 || version.get<int64_t>() > kVersion)
        Fail("has version " + version.dump() + ", this host reads versions 1 and 2");
}

// What the project says beside the effect's parameters: its layer, rate and the editor's settings.
ProjectInfo ReadInfo(const json& doc) {
    ProjectInfo info;
    const json& layer = Member(doc, "layer", "the project");
    if (!layer.is_string() || !IsLayerName(layer.get<std::string>())) Fail("\"layer\" is not a file name");
    info.layer = fs::path(layer.get<std::string>());
    const json& rate = Member(doc, "frameRate", "the project");
    // The rate is read before the range, whose check divides by it.
    if (!rate.is_number() || !IsFrameRate(rate.get<double>()))
        Fail("\"frameRate\" is not a frame rate from 0.001 to 10000");
    info.frameRate = rate.get<double>();
    if (const auto best = doc.find("best"); best != doc.end()) {
        if (!best->is_boolean()) Fail("\"best\" is not true or false");
        info.best = best->get<bool>();
    }
    if (const auto soft = doc.find("softSelection"); soft != doc.end()) {
        if (!soft->is_object()) Fail("\"softSelection\" is not an object");
        const json& on = Member(*soft, "on", "softSelection");
        if (!on.is_boolean()) Fail("softSelection.on is not true or false");
        const json& radius = Member(*soft, "radius", "softSelection");
        // Written as a negated comparison so that zero is refused along with negative values.
        if (!radius.is_number() || !(radius.get<double>() > 0) || radius.get<double>() > SoftSelection::kMaxRadius)
            Fail("softSelection.radius is not a number of pixels from 0 to 30000");
        info.softSelection = {on.get<bool>(), radius.get<double>()};
    }
    if (const auto range = doc.find("range"); range != doc.end()) {
        if (!range->is_object()) Fail("\"range\" is not an object");
        const FrameRange r{ReadInteger(Member(*range, "first", "range"), "range.first"),
                           ReadInteger(Member(*range, "last", "range"), "range.last")};
        if (!IsRange(r, info.frameRate))
            Fail("\"range\" must run from a frame 0 or later to one no earlier, within host time");
        info.range = r;
    }
    return info;
}

// mesh.keyframes, sorted by time, into the state's keys and easings.
void ReadMeshKeys(const json& keys, Instance& instance, ParamState& state) {
    // Unlike a slider's list, an empty one is accepted and means a mesh without keyframes.
    if (!keys.is_array()) Fail("mesh.keyframes is not a list");
    // Keeps time, easing and mesh together while sorting. The state holds easings in a separate
    // list, and sorting the two lists apart would mismatch them.
    struct Key {
        double time;
        Easing easing;
        MeshValue value;
    };
    std::vector<Key> read;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string at = "mesh.keyframes[" + std::to_string(i) + "]";
        const json& key = keys[i];
        if (!key.is_object()) Fail(at + " is not an object");
        const double t = ReadTime(Member(key, "time", at), at);
        Easing easing = Easing::Linear;
        if (const auto name = key.find("easing"); name != key.end()) {
            const std::optional<Easing> e = name->is_string() ? EasingFromName(name->get<std::string>()) : std::nullopt;
            if (!e) Fail(at + ".easing is not linear, ease-in, ease-out, ease-in-out, hold or smooth");
            easing = *e;
        }
        read.push_back({t, easing, ReadMesh(Member(key, "value", at), instance, at + ".value")});
    }
    std::stable_sort(read.begin(), read.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
    for (size_t i = 1; i < read.size(); ++i)
        if (SecondsToTicks(read[i].time) == SecondsToTicks(read[i - 1].time))
            Fail("mesh.keyframes: two keyframes at time " + std::to_string(read[i].time));
    for (Key& k : read) {
        // Both lists grow in step, so the easing at index i belongs to the mesh key at index i.
        // The meshes are moved, which leaves the entries in read spent.
        state.meshKeys.emplace_back(k.time, std::move(k.value));
        state.meshEasing.push_back(k.easing);
    }
}

// The parameters and the mesh with its keyframes, as the instance will take them.
ParamState ReadState(const json& doc, Instance& instance) {
    ParamState state;
    // One slot per parameter of the instance, although only those named in kSliders are filled. A
    // position beyond the count makes at() throw, which LoadProject reports against the file.
    state.sliders.resize(size_t(instance.paramCount()));
    const json& params = Member(doc, "parameters", "the project");
    if (!params.is_object()) Fail("\"parameters\" is not an object");
    for (const SliderName& s : kSliders) {
        const std::string where = std::string("parameters.") + s.key;
        state.sliders.at(size_t(s.position)) =
            ReadSlider(Member(params, s.key, "parameters"), instance.definition(s.position), where);
    }
    const json& mesh = Member(doc, "mesh", "the project");
    if (!mesh.is_object()) Fail("\"mesh\" is not an object");
    state.mesh = ReadMesh(Member(mesh, "value", "mesh"), instance, "mesh.value");
    state.meshKeys.clear();
    if (const auto keys = mesh.find("keyframes"); keys != mesh.end()) ReadMeshKeys(*keys, instance, state);
    return state;
}

} // namespace

ProjectInfo LoadProject(const fs::path& file, Instance& instance) {
    try {
        const std::vector<uint8_t> bytes = ReadWholeFile(file);
        json doc;
        try {
            doc = detail::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const MeshFormatError& e) {
            const std::string what = e.what();
            // The message is appended to the file name, so "not valid JSON" needs an "is" to read
            // as a sentence.
            Fail(what.starts_with("not valid JSON") ? "is " + what : what);
        }
        CheckFormat(doc);
        // The settings are checked before the meshes, so a bad rate or range is reported without
        // decoding any mesh.
        const ProjectInfo info = ReadInfo(doc);
        // Build the whole new state first: the instance changes only once all of it reads.
        ParamState state = ReadState(doc, instance);
        instance.Restore(std::move(state));
        return info;
    } catch (const Bad& bad) {
        // Carries over the effect's code where there was one. The handlers below go from specific
        // to general, since std::exception placed first would also take std::bad_alloc and lose
        // its message.
        throw ProjectError(file, bad.what, bad.code);
    } catch (const EffectError& e) {
        throw ProjectError(file, std::string("cannot be loaded (") + e.what() + ")", e.code());
    } catch (const std::bad_alloc&) {
        throw ProjectError(file, "cannot be loaded (out of memory)");
    } catch (const std::exception& e) {
        // Whatever else a damaged file provokes still names the file.
        throw ProjectError(file, std::string("cannot be loaded (") + e.what() + ")");
    }
}

} // namespace minihost
