// The editor's HTTP server: the page's files (compiled in) and the JSON API.
// Every request is checked before it reaches the session; a malformed one is
// answered 400 with {"error"}. No request names a file: the session writes
// only the files fixed when it started.
#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../edit.h"
#include "../plate.h"
#include "../png_encoder.h"
#include "assets.h"
#include "connections.h"
#include "offline_server.h"
#include "minihost/project.h"
#include "minihost/services.h"
#include "session.h"
#include "token_file.h"

namespace lattifold::editor {
namespace {

using nlohmann::json;
using Req = httplib::Request;

constexpr size_t kMaxBody = 64 * 1024;

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The request body as a JSON object; an empty body is an empty object.
json ParseBody(const httplib::Request& req, const std::vector<const char*>& allowed) {
    if (req.body.size() > kMaxBody) throw BadRequest("request body too large");
    json body = json::object();
    if (!req.body.empty()) {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) throw BadRequest("request body is not valid JSON");
        if (!body.is_object()) throw BadRequest("request body must be a JSON object");
    }
    for (const auto& [key, value] : body.items()) {
        bool known = false;
        for (const char* name : allowed)
            known = known || key == name;
        if (!known) throw BadRequest("unknown field '" + key + "'");
    }
    return body;
}

double NumberField(const json& body, const char* name, double min, double max) {
    const json& v = body.at(name);
    if (!v.is_number()) throw BadRequest(std::string("'") + name + "' must be a number");
    double d = v.get<double>();
    if (!std::isfinite(d) || d < min || d > max) {
        throw BadRequest(std::string("'") + name + "' must be between " + json(min).dump() + " and " +
                         json(max).dump());
    }
    return d;
}

int32_t IntField(const json& body, const char* name, int32_t min, int32_t max) {
    const json& v = body.at(name);
    bool integral = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                              v.get<double>() == std::floor(v.get<double>()));
    if (!integral) throw BadRequest(std::string("'") + name + "' must be an integer");
    double d = v.get<double>();
    if (d < min || d > max) {
        throw BadRequest(std::string("'") + name + "' must be between " + std::to_string(min) + " and " +
                         std::to_string(max));
    }
    return static_cast<int32_t>(d);
}

bool BoolField(const json& body, const char* name) {
    const json& v = body.at(name);
    if (!v.is_boolean()) throw BadRequest(std::string("'") + name + "' must be true or false");
    return v.get<bool>();
}

std::string StringField(const json& body, const char* name) {
    if (!body.contains(name)) throw BadRequest(std::string("missing '") + name + "'");
    const json& v = body.at(name);
    if (!v.is_string()) throw BadRequest(std::string("'") + name + "' must be a string");
    return v.get<std::string>();
}

EventRequest ParseEvent(const json& body) {
    EventRequest e;
    std::string type = StringField(body, "type");
    if (type == "down")
        e.type = EventType::Down;
    else if (type == "drag")
        e.type = EventType::Drag;
    else if (type == "up")
        e.type = EventType::Up;
    else if (type == "move")
        e.type = EventType::Move;
    else
        throw BadRequest("'type' must be down, drag, up or move");
    for (const char* name : {"x", "y"}) {
        if (!body.contains(name)) throw BadRequest(std::string("missing '") + name + "'");
    }
    // Window points travel to the effect as 16-bit numbers.
    e.x = IntField(body, "x", -32768, 32767);
    e.y = IntField(body, "y", -32768, 32767);
    if (body.contains("modifiers")) {
        const json& mods = body["modifiers"];
        if (!mods.is_array() || mods.size() > 3) throw BadRequest("'modifiers' must be a list of at most 3 names");
        for (const json& m : mods) {
            std::string name = m.is_string() ? m.get<std::string>() : "";
            if (name == "shift")
                e.shift = true;
            else if (name == "option")
                e.option = true;
            else if (name == "command")
                e.command = true;
            else
                throw BadRequest("'modifiers' may hold only shift, option and command");
        }
    }
    return e;
}

// The page's pointer for the effect's cursor code.
const char* CursorStyle(int32_t cursor) {
    switch (cursor) {
    case CursorGrab: return "move";
    case CursorHandleAlone: return "crosshair";
    default: return "default";
    }
}

ParamsRequest ParseParams(const json& body) {
    ParamsRequest p;
    if (body.contains("rows")) p.rows = IntField(body, "rows", RowsMin, RowsMax);
    if (body.contains("columns")) p.columns = IntField(body, "columns", ColumnsMin, ColumnsMax);
    if (body.contains("quality")) p.quality = IntField(body, "quality", QualityMin, QualityMax);
    if (body.contains("best")) p.best = BoolField(body, "best");
    if (body.contains("time")) p.time = NumberField(body, "time", 0, Session::kMaxTime);
    if (body.contains("soft")) p.soft = BoolField(body, "soft");
    if (body.contains("softRadius")) {
        p.softRadius = NumberField(body, "softRadius", 0, minihost::SoftSelection::kMaxRadius);
        if (!(*p.softRadius > 0)) throw BadRequest("'softRadius' must be above 0");
    }
    return p;
}

ViewRequest ParseView(const json& body) {
    ViewRequest v;
    if (body.contains("zoom")) v.zoom = NumberField(body, "zoom", Session::kMinZoom, Session::kMaxZoom);
    if (body.contains("panX")) v.panX = NumberField(body, "panX", -Session::kMaxPan, Session::kMaxPan);
    if (body.contains("panY")) v.panY = NumberField(body, "panY", -Session::kMaxPan, Session::kMaxPan);
    if (body.contains("width")) v.width = IntField(body, "width", 1, Session::kMaxWindowSide);
    if (body.contains("height")) v.height = IntField(body, "height", 1, Session::kMaxWindowSide);
    if (body.contains("before")) v.before = BoolField(body, "before");
    if (body.contains("points")) v.points = BoolField(body, "points");
    if (body.contains("ghosts")) v.ghosts = BoolField(body, "ghosts");
    if (body.contains("playing")) v.playing = BoolField(body, "playing");
    if (body.contains("overlay")) {
        const std::string mode = StringField(body, "overlay");
        if (mode != "contrast" && mode != "effect") throw BadRequest("'overlay' must be \"contrast\" or \"effect\"");
        v.contrastOverlay = mode == "contrast";
    }
    if (body.contains("overlayOpacity")) v.overlayOpacity = NumberField(body, "overlayOpacity", 0, 1);
    return v;
}

void SendJson(httplib::Response& res, const json& value, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // Messages may quote a request's path, which need not be UTF-8.
    res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
    SendJson(res, json{{"error", message}}, status);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// `drawMs`: the time the session took to draw it (render included, and the
// event's handling when the picture answers one: `eventMs`), and `parts`
// where the window's drawing spent it, for the browser's timing view and the
// latency benchmark.
std::string TimingText(double drawMs, const DrawTiming& parts, double eventMs) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "draw;dur=%.2f, event;dur=%.2f, render;dur=%.2f, view;dur=%.2f, marks;dur=%.2f, picture;dur=%.2f",
                  drawMs, eventMs, parts.renderMs, parts.viewMs, parts.marksMs, parts.pictureMs);
    return text;
}

void SendPicture(httplib::Response& res, const RgbImage& picture, uint64_t version, double drawMs,
                 const DrawTiming& parts) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> png = EncodePng(picture.rgb.data(), picture.width, picture.height, picture.channels);
    char encode[48];
    std::snprintf(encode, sizeof encode, ", encode;dur=%.2f", MillisecondsSince(start));
    const std::string timing = TimingText(drawMs, parts, 0) + encode;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Lattifold-Version", std::to_string(version));
    res.set_header("Server-Timing", timing);
    res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

// The window picture last sent raw, so that the next one can be sent as the
// rectangle where it differs.
struct SentPicture {
    uint64_t version = 0;
    RgbImage picture;
};

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The smallest rectangle holding every pixel where two 4-channel pictures of one size differ.
Rect Changed(const RgbImage& a, const RgbImage& b) {
    const size_t rowBytes = size_t(a.width) * 4;
    int32_t top = a.height, bottom = -1, left = a.width, right = -1;
    for (int32_t y = 0; y < a.height; ++y) {
        const uint8_t* p = a.rgb.data() + size_t(y) * rowBytes;
        const uint8_t* q = b.rgb.data() + size_t(y) * rowBytes;
        if (std::memcmp(p, q, rowBytes) == 0) continue;
        top = std::min(top, y);
        bottom = y;
        int32_t l = 0, r = a.width - 1;
        while (l < left && std::memcmp(p + size_t(l) * 4, q + size_t(l) * 4, 4) == 0)
            ++l;
        while (r > right && std::memcmp(p + size_t(r) * 4, q + size_t(r) * 4, 4) == 0)
            --r;
        left = std::min(left, l);
        right = std::max(right, r);
    }
    if (bottom < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// The pixels as they are, RGBA row by row, for a page on this machine: no
// encoding on either side, which a drag's every step would wait for. When the
// page shows the picture last sent (`since` is its version), only the
// rectangle that changed goes (X-Lattifold-Rect: x,y,width,height; empty when
// nothing did), and X-Lattifold-Base names the picture it changes (0: the
// whole picture goes). Two answers can overtake each other on the way, so the
// page lays a rectangle only over the picture it was cut from.
void SendRawPicture(httplib::Response& res, RgbImage&& picture, uint64_t version, double drawMs,
                    const DrawTiming& parts, double eventMs, std::optional<uint64_t> since, SentPicture& sent) {
    const auto start = std::chrono::steady_clock::now();
    const bool differ = since && sent.version != 0 && *since == sent.version && sent.picture.width == picture.width &&
                        sent.picture.height == picture.height;
    const Rect rect = differ ? Changed(sent.picture, picture) : Rect{0, 0, picture.width, picture.height};
    res.set_header("X-Lattifold-Base", std::to_string(differ ? sent.version : 0));
    std::string& body = res.body;
    body.resize(size_t(rect.width) * size_t(rect.height) * 4);
    for (int32_t y = 0; y < rect.height; ++y) {
        auto* out = reinterpret_cast<uint8_t*>(body.data()) + size_t(y) * size_t(rect.width) * 4;
        const uint8_t* in = picture.rgb.data() + (size_t(rect.y + y) * size_t(picture.width) + size_t(rect.x)) * 4;
        if (!picture.alphaFirst) {
            std::memcpy(out, in, size_t(rect.width) * 4);
            continue;
        }
        // Only the rectangle goes from the window's order to RGBA, opaque.
        for (int32_t x = 0; x < rect.width; ++x, in += 4, out += 4) {
            out[0] = in[1];
            out[1] = in[2];
            out[2] = in[3];
            out[3] = 255;
        }
    }
    char cut[32];
    std::snprintf(cut, sizeof cut, ", rect;dur=%.2f", MillisecondsSince(start));
    const std::string timing = TimingText(drawMs, parts, eventMs) + cut;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Lattifold-Version", std::to_string(version));
    res.set_header("X-Lattifold-Width", std::to_string(picture.width));
    res.set_header("X-Lattifold-Height", std::to_string(picture.height));
    res.set_header("X-Lattifold-Rect", std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
                                           std::to_string(rect.width) + "," + std::to_string(rect.height));
    res.set_header("Server-Timing", timing);
    res.set_header("Content-Type", "application/octet-stream");
    sent = {version, std::move(picture)};
}

std::string UrlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Every spelling of this machine's own addresses: 127.0.0.0/8, ::1 however
// written, and IPv4 loopback mapped into IPv6 (::ffff:127.0.0.1).
bool IsLoopback(const std::string& address) {
    if (address == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A secret of this run, in the address the editor prints (as notebook
// servers do): any local process can reach the port, only the user who
// started the editor knows the address.
std::string NewToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// The value of cookie `name` in the request's Cookie header, or "".
std::string CookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        const size_t end = std::min(header.find(';', at), header.size());
        std::string pair = header.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// Who may talk to the server. Any web page the user visits can send requests
// to a local port: a request from another page's origin is refused, and on a
// loopback address so is one whose Host names anything but this machine (a
// name that a foreign DNS server turned into 127.0.0.1). Every API request
// carries the run's token: as ?token=, an X-Lattifold-Token header, or the
// cookie the page gets when it is opened with the token.
struct Gate {
    std::set<std::string> hosts; // empty: any Host, for a server the user opened to the network
    std::string token;
    std::string cookie; // its name: one per port, since cookies do not tell ports apart

    Gate(const std::string& listen, int port, std::string secret)
        : token(std::move(secret)), cookie("lattifold-token-" + std::to_string(port)) {
        if (!IsLoopback(listen)) return;
        const std::string suffix = std::string(":").append(std::to_string(port));
        for (const std::string& name :
             {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), UrlHost(listen)}) {
            hosts.insert(name + suffix);
        }
    }

    bool HasToken(const httplib::Request& req) const {
        const std::string given = req.has_param("token")                ? req.get_param_value("token")
                                  : req.has_header("X-Lattifold-Token") ? req.get_header_value("X-Lattifold-Token")
                                                                        : CookieValue(req, cookie);
        return !token.empty() && SameSecret(given, token);
    }

    // The browser sends the cookie with requests any page makes (an image on
    // another port of this machine, where no Origin comes with a GET): the
    // cookie counts only from the editor's own page, which the browser says.
    static bool CookieAllowed(const httplib::Request& req) {
        return req.has_param("token") || req.has_header("X-Lattifold-Token") ||
               req.get_header_value("Sec-Fetch-Site") == "same-origin";
    }

    // "application/json", in any case, with parameters (a charset) or none.
    static bool IsJson(const std::string& contentType) {
        std::string type = contentType.substr(0, contentType.find(';'));
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
            type.pop_back();
        for (char& c : type)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return type == "application/json";
    }

    // The refusal's status and message, or 0 when the request may pass.
    std::pair<int, std::string> Check(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        if (!hosts.empty() && !hosts.contains(host)) return {400, "unexpected Host header"};
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            return {403, "requests from other pages are refused"};
        }
        if (req.path.rfind("/api/", 0) == 0 && !HasToken(req))
            return {403, "this request needs the editor's token: open the address the editor printed"};
        if (req.path.rfind("/api/", 0) == 0 && !CookieAllowed(req))
            return {403, "the editor's token cookie serves its own page only: requests from other pages are refused"};
        // A page elsewhere can post a form unasked; JSON needs a preflight, never granted.
        if (req.method == "POST" && !IsJson(req.get_header_value("Content-Type"))) {
            return {400, "POST bodies must be sent as application/json"};
        }
        return {0, {}};
    }
};

// What a request answers, sent once the session lock is given back (a
// picture is compressed outside it, so that the next event can reach the
// effect meanwhile).
struct Answer {
    json value;                      // sent as JSON, unless one of these is set
    std::optional<RgbImage> picture; // as PNG, or as it stands when `raw`
    uint64_t version = 0;            // of the picture
    bool raw = false;
    std::optional<uint64_t> since;   // a raw picture's version the page shows
    DrawTiming parts;                // where the window's drawing spent its time
    double eventMs = 0;              // the event's handling, when the picture answers one
    std::optional<std::string> text; // JSON as it stands
    // Beside a picture: the request's own answer, as JSON in X-Lattifold-Answer.
    std::optional<json> beside;
    std::string page;            // the page the work served
    uint64_t projectVersion = 0; // the project's version after it
    bool fromRender = false;     // the state a render began with, the work not run
};

Answer JsonAnswer(json value) {
    Answer a;
    a.value = std::move(value);
    return a;
}

// The work of a request, run under the session lock.
using Work = std::function<Answer(Session&)>;

// One API request: method, path, the body's fields, and what it does. `prepare`
// checks the request (its body parsed) outside the session lock and returns the work.
struct Route {
    const char* method;
    const char* path;
    std::vector<const char*> fields;
    std::function<Work(const httplib::Request& req, const json& body)> prepare;
};

// The work of a request that changes the session and answers its state.
Work ThenState(std::function<void(Session&)> change) {
    return [change = std::move(change)](Session& s) {
        change(s);
        return JsonAnswer(s.State());
    };
}

Work Picture(std::function<RgbImage(Session&)> draw, bool raw = false, std::optional<uint64_t> since = {},
             bool window = true) {
    return [draw = std::move(draw), raw, since, window](Session& s) {
        Answer a;
        a.picture = draw(s);
        a.version = s.Version();
        a.raw = raw;
        a.since = since;
        if (window) a.parts = s.LastDrawTiming();
        return a;
    };
}

// The version of the picture the page shows, from ?since=, if it names one.
std::optional<uint64_t> SinceParam(const Req& req) {
    if (!req.has_param("since")) return std::nullopt;
    const std::string text = req.get_param_value("since");
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text[0] == '-') return std::nullopt;
    return value;
}

// The page a request comes from, as it names itself (X-Lattifold-Page, or
// ?page= where a header cannot be sent); "" when it names none.
std::string PageOf(const Req& req) {
    const std::string id = req.has_header("X-Lattifold-Page") ? req.get_header_value("X-Lattifold-Page")
                           : req.has_param("page")            ? req.get_param_value("page")
                                                              : std::string();
    const bool hex =
        std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!id.empty() && (id.size() < 8 || id.size() > 32 || !hex))
        throw BadRequest("a page names itself with 8 to 32 hex digits");
    return id;
}

// The window as raw RGBA, only the rectangle changed since version `since`
// when the request names the picture the page shows.
Work RawWindowWork(const Req& req, const json&) {
    return Picture([](Session& s) { return s.WindowPixels(); }, true, SinceParam(req));
}

// A mouse event. With ?picture=rgba (a page on this machine), a press, drag or
// release is answered with the window it leaves, as /api/window.rgba would
// send it, and the event's own answer beside it: one round trip per drag step
// instead of the event's and then the picture's.
Work EventWork(const Req& req, const json& body) {
    const EventRequest e = ParseEvent(body);
    const bool picture = req.has_param("picture") && e.type != EventType::Move;
    if (picture && req.get_param_value("picture") != "rgba") throw BadRequest("'picture' must be rgba");
    const Work raw = picture ? RawWindowWork(req, body) : Work();
    return [e, raw](Session& s) {
        const auto start = std::chrono::steady_clock::now();
        const EventAnswer a = s.Event(e);
        const double eventMs = MillisecondsSince(start);
        json value{{"handled", a.handled},
                   {"cursor", a.cursor},
                   {"cursorStyle", CursorStyle(a.cursor)},
                   {"version", s.Version()}};
        if (!a.refused.empty()) value["refused"] = a.refused;
        if (e.type != EventType::Move) value["frameScale"] = s.FrameScale();
        if (!raw) return JsonAnswer(std::move(value));
        Answer answer = raw(s);
        answer.beside = std::move(value);
        answer.eventMs = eventMs;
        return answer;
    };
}

Work KeyframeWork(const Req&, const json& body) {
    const std::string action = StringField(body, "action");
    if (action != "set" && action != "remove" && action != "ease" && action != "move" && action != "copy" &&
        action != "paste")
        throw BadRequest("'action' must be set, remove, ease, move, copy or paste");
    if (!body.contains("time")) throw BadRequest("missing 'time'");
    const double time = NumberField(body, "time", 0, Session::kMaxTime);
    if (action == "set" || action == "remove")
        return ThenState([time, set = action == "set"](Session& s) { s.Keyframe(time, set); });
    if (action == "move") {
        if (!body.contains("to")) throw BadRequest("missing 'to'");
        const double to = NumberField(body, "to", 0, Session::kMaxTime);
        return ThenState([time, to](Session& s) { s.MoveKeyframe(time, to); });
    }
    if (action == "copy") return ThenState([time](Session& s) { s.CopyKeyframe(time); });
    if (action == "paste") return ThenState([time](Session& s) { s.PasteKeyframe(time); });
    const std::optional<minihost::Easing> easing =
        minihost::EasingFromName(body.contains("easing") ? StringField(body, "easing") : "");
    if (!easing) throw BadRequest("'easing' must be linear, ease-in, ease-out, ease-in-out, hold or smooth");
    return ThenState([time, e = *easing](Session& s) { s.Ease(time, e); });
}

Work SelectWork(const Req&, const json& body) {
    std::array<double, 4> box{};
    const char* names[4] = {"x0", "y0", "x1", "y1"};
    for (int i = 0; i < 4; ++i) {
        if (!body.contains(names[i])) throw BadRequest(std::string("missing '") + names[i] + "'");
        box[size_t(i)] = NumberField(body, names[i], -32768, 32767);
    }
    const std::string mode = body.contains("mode") ? StringField(body, "mode") : "replace";
    BoxMode m = BoxMode::Replace;
    if (mode == "add")
        m = BoxMode::Add;
    else if (mode == "remove")
        m = BoxMode::Remove;
    else if (mode != "replace")
        throw BadRequest("'mode' must be replace, add or remove");
    return ThenState([box, m](Session& s) { s.SelectBox(box[0], box[1], box[2], box[3], m); });
}

Work VertexWork(const Req&, const json& body) {
    VertexRequest v;
    const char* names[5] = {"point", "up", "right", "down", "left"};
    for (int k = 0; k < 5; ++k) {
        if (!body.contains(names[k])) continue;
        const json& pair = body[names[k]];
        if (!pair.is_array() || pair.size() != 2) throw BadRequest(std::string("'") + names[k] + "' must be [x, y]");
        json xy = {{"x", pair[0]}, {"y", pair[1]}};
        // Layer pixels; the effect's geometry is 16-bit.
        v.points[k] = std::array<double, 2>{NumberField(xy, "x", -32768, 32767), NumberField(xy, "y", -32768, 32767)};
    }
    return ThenState([v](Session& s) { s.SetVertex(v); });
}

// Moves, scales or turns the selected vertices about their centre.
Work TransformWork(const Req&, const json& body) {
    TransformRequest t;
    if (body.contains("dx")) t.dx = NumberField(body, "dx", -Session::kMaxPan, Session::kMaxPan);
    if (body.contains("dy")) t.dy = NumberField(body, "dy", -Session::kMaxPan, Session::kMaxPan);
    if (body.contains("scale")) t.scale = NumberField(body, "scale", 0.01, 100);
    if (body.contains("degrees")) t.degrees = NumberField(body, "degrees", -360, 360);
    return ThenState([t](Session& s) { s.TransformSelection(t); });
}

Work FileWork(std::filesystem::path (Session::*write)()) {
    return [write](Session& s) { return JsonAnswer(json{{"file", (s.*write)().filename().string()}}); };
}

const std::vector<Route>& ApiRoutes() {
    static const std::vector<Route> routes = {
        {"GET",
         "/api/state",
         {},
         [](const Req&, const json&) { return Work([](Session& s) { return JsonAnswer(s.State()); }); }},
        {"POST", "/api/event", {"type", "x", "y", "modifiers"}, EventWork},
        {"POST",
         "/api/params",
         {"rows", "columns", "quality", "best", "time", "soft", "softRadius"},
         [](const Req&, const json& body) {
             return ThenState([p = ParseParams(body)](Session& s) { s.SetParams(p); });
         }},
        {"POST",
         "/api/view",
         {"zoom", "panX", "panY", "width", "height", "before", "points", "ghosts", "playing", "overlay",
          "overlayOpacity"},
         [](const Req&, const json& body) { return ThenState([v = ParseView(body)](Session& s) { s.SetView(v); }); }},
        {"POST", "/api/keyframe", {"time", "action", "easing", "to"}, KeyframeWork},
        {"POST",
         "/api/timeline",
         {"frameRate", "first", "last"},
         [](const Req&, const json& body) {
             TimelineRequest t;
             if (body.contains("frameRate")) t.frameRate = NumberField(body, "frameRate", 0.001, 10000);
             if (body.contains("first")) t.first = IntField(body, "first", 0, 100000000);
             if (body.contains("last")) t.last = IntField(body, "last", 0, 100000000);
             return ThenState([t](Session& s) { s.SetTimeline(t); });
         }},
        {"POST",
         "/api/reset",
         {"selected"},
         [](const Req&, const json& body) {
             const bool selected = body.contains("selected") && BoolField(body, "selected");
             return ThenState([selected](Session& s) { selected ? s.ResetSelected() : s.Reset(); });
         }},
        {"POST", "/api/select", {"x0", "y0", "x1", "y1", "mode"}, SelectWork},
        {"POST", "/api/vertex", {"point", "up", "right", "down", "left"}, VertexWork},
        {"POST", "/api/transform", {"dx", "dy", "scale", "degrees"}, TransformWork},
        {"POST", "/api/undo", {}, [](const Req&, const json&) { return ThenState([](Session& s) { s.Undo(); }); }},
        {"POST", "/api/redo", {}, [](const Req&, const json&) { return ThenState([](Session& s) { s.Redo(); }); }},
        {"POST", "/api/save", {}, [](const Req&, const json&) { return FileWork(&Session::Save); }},
        {"POST", "/api/export", {}, [](const Req&, const json&) { return FileWork(&Session::Export); }},
        {"GET",
         "/api/mesh",
         {},
         [](const Req&, const json&) {
             return Work([](Session& s) {
                 Answer a;
                 a.text = s.MeshJson();
                 return a;
             });
         }},
        {"GET",
         "/api/window.png",
         {},
         [](const Req&, const json&) { return Picture([](Session& s) { return s.WindowPicture(); }); }},
        {"GET", "/api/window.rgba", {}, RawWindowWork},
        {"GET",
         "/api/controls.png",
         {},
         [](const Req&, const json&) {
             return Picture([](Session& s) { return s.ControlsPicture(); }, false, {}, false);
         }},
    };
    return routes;
}

// The raw picture last sent to each page, each the base of its next one.
struct SentPictures {
    static constexpr size_t kMost = 8;
    static constexpr size_t kMostBytes = size_t(1) << 28;
    std::mutex mutex;
    std::map<std::string, SentPicture> byPage;
};

// `drawMs`: how long the work took, waiting for the lock included.
void Send(httplib::Response& res, Answer& answer, double drawMs, SentPictures& sent) {
    if (answer.beside) res.set_header("X-Lattifold-Answer", answer.beside->dump());
    if (answer.picture && answer.raw) {
        std::lock_guard lock(sent.mutex);
        // A page gone leaves room: another page sends its whole picture next.
        if (!sent.byPage.contains(answer.page) && sent.byPage.size() >= SentPictures::kMost)
            sent.byPage.erase(sent.byPage.begin());
        SendRawPicture(res, std::move(*answer.picture), answer.version, drawMs, answer.parts, answer.eventMs,
                       answer.since, sent.byPage[answer.page]);
        // Other pages' pictures give way to a large one.
        const auto bytes = [&] {
            size_t n = 0;
            for (const auto& [page, picture] : sent.byPage)
                n += picture.picture.rgb.size();
            return n;
        };
        for (auto it = sent.byPage.begin(); it != sent.byPage.end() && bytes() > SentPictures::kMostBytes;)
            it = it->first == answer.page ? std::next(it) : sent.byPage.erase(it);
    } else if (answer.picture) {
        SendPicture(res, *answer.picture, answer.version, drawMs, answer.parts);
    } else if (answer.text) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(*answer.text, "application/json");
    } else {
        SendJson(res, answer.value);
    }
}

// The session lock. The effect takes one call at a time, so every request's
// work holds it; a render can hold it for long, and while one does, a request
// for the state alone is answered with the state the render began with
// (nothing changes it until the render ends).
class SessionLock {
public:
    template <class F> Answer Run(F&& work) {
        Hold hold(*this, false, {});
        return hold.answer ? std::move(*hold.answer) : work();
    }
    // The state now, or the render's while one holds the lock for the same
    // page (`page`, "" for the page served last): another page's state holds
    // another window.
    template <class F> Answer State(F&& work, const std::string& page) {
        Hold hold(*this, true, page);
        return hold.answer ? std::move(*hold.answer) : work();
    }
    // The page whose work holds the lock; set by that work.
    void Serving(const std::string& page) {
        std::lock_guard lock(mutex_);
        serving_ = page;
    }
    // The session's render watch.
    void Rendering(const json* state) {
        {
            std::lock_guard lock(mutex_);
            if (state)
                rendering_ = *state;
            else
                rendering_.reset();
        }
        changed_.notify_all();
    }

private:
    struct Hold {
        SessionLock& lock;
        std::optional<Answer> answer; // the render's state, taken instead of the lock
        bool held = false;
        Hold(SessionLock& l, bool renderState, const std::string& page) : lock(l) {
            std::unique_lock guard(lock.mutex_);
            const auto shortcut = [&] {
                return renderState && lock.rendering_ && (page.empty() || page == lock.serving_);
            };
            lock.changed_.wait(guard, [&] { return !lock.held_ || shortcut(); });
            if (lock.held_) {
                answer = JsonAnswer(*lock.rendering_);
                answer->fromRender = true;
                return;
            }
            lock.held_ = held = true;
        }
        ~Hold() {
            if (!held) return;
            {
                std::lock_guard guard(lock.mutex_);
                lock.held_ = false;
            }
            lock.changed_.notify_all();
        }
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::optional<json> rendering_;
    std::string serving_;
};

// Tells the pages' event streams that the project changed, and which page
// changed it: a page is not told of its own changes, which its requests'
// answers brought it.
class Changes {
public:
    using Clock = std::chrono::steady_clock;

    void Publish(uint64_t version, const std::string& page) {
        {
            std::lock_guard lock(mutex_);
            if (version <= version_) return;
            version_ = version;
            recent_[count_++ % kRecent] = {version, page};
        }
        changed_.notify_all();
    }

    uint64_t Version() {
        std::lock_guard lock(mutex_);
        return version_;
    }

    // Until a change another page made after version `seen` (true, and
    // `seen` is the version now), or `until`, or the server stops (false).
    bool Wait(const std::string& page, uint64_t& seen, Clock::time_point until) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) return false;
            if (version_ > seen) {
                const bool foreign = Foreign(page, seen);
                seen = version_;
                if (foreign) return true;
            }
            if (changed_.wait_until(lock, until) == std::cv_status::timeout) return false;
        }
    }

    // Sleeps until `until`, or until the server stops (false).
    bool Pause(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return stopped_; });
        return !stopped_;
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    bool Stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    // Whether a change after `seen` came from elsewhere than `page` (or is
    // no longer recorded).
    bool Foreign(const std::string& page, uint64_t seen) const {
        const size_t kept = std::min(count_, kRecent);
        bool older = count_ <= kRecent; // every change is still recorded
        for (size_t i = 0; i < kept; ++i) {
            const auto& [version, by] = recent_[i];
            if (version <= seen) older = true;
            if (version > seen && (by.empty() || by != page)) return true;
        }
        return !older;
    }

    static constexpr size_t kRecent = 64;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t version_ = 0;
    std::array<std::pair<uint64_t, std::string>, kRecent> recent_;
    size_t count_ = 0;
    bool stopped_ = false;
};

class Server {
public:
    explicit Server(Session& session) : session_(session) {
        Configure();
        for (const Route& route : ApiRoutes())
            Add(route);
        http_.Get("/api/events",
                  [this](const httplib::Request& req, httplib::Response& res) { ServeEvents(req, res); });
        AddPageFiles();
        session_.SetRenderWatch([this](const json* state) { lock_.Rendering(state); });
    }
    ~Server() { session_.SetRenderWatch({}); }

    // Set once the port is known, before the server answers anything.
    void SetGate(Gate gate) { gate_ = std::move(gate); }

    BoundedServer& http() { return http_; }

    // Ends the pages' event streams, then the server.
    void Stop() {
        changes_.Stop();
        http_.stop();
    }

private:
    // At most one push each kPushGap: a drag's steps reach another page as a
    // few pictures a second, which keeps the session lock for the drag.
    static constexpr std::chrono::milliseconds kPushGap{100};
    // A comment line that long after the last message: the second write
    // after a page has gone fails, which frees its stream's worker for the
    // next page (a reload opens a new stream before the old one is found gone).
    static constexpr std::chrono::milliseconds kHeartbeat{2000};

    // GET /api/events: Server-Sent Events, one message {"version"} for each
    // change of the project another page made. The stream waits on `changes_`
    // alone, never on the session lock or a picture slot; a few worker
    // threads are theirs at most.
    void ServeEvents(const httplib::Request& req, httplib::Response& res) {
        std::string page;
        try {
            page = PageOf(req);
        } catch (const BadRequest& e) {
            SendError(res, 400, e.what());
            return;
        }
        const size_t most = std::max<size_t>(4, http_.workers() / 4);
        if (streams_.fetch_add(1) >= most) {
            --streams_;
            SendError(res, 503, "too many pages follow the editor");
            return;
        }
        struct Follow {
            std::string page;
            uint64_t seen = 0;
            bool greeted = false;
            Changes::Clock::time_point quiet{}; // no message before this
        };
        auto follow = std::make_shared<Follow>();
        follow->page = std::move(page);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, follow](size_t, httplib::DataSink& sink) {
                std::string text;
                if (!follow->greeted) {
                    // The version now: a page that was away catches up at once.
                    follow->greeted = true;
                    follow->seen = changes_.Version();
                    text = "retry: 1000\ndata: {\"version\":" + std::to_string(follow->seen) + "}\n\n";
                } else if (!changes_.Pause(follow->quiet)) {
                    sink.done();
                    return true;
                } else if (changes_.Wait(follow->page, follow->seen, Changes::Clock::now() + kHeartbeat)) {
                    text = "data: {\"version\":" + std::to_string(follow->seen) + "}\n\n";
                    follow->quiet = Changes::Clock::now() + kPushGap;
                } else if (changes_.Stopped()) {
                    // Ended whole, so that the page sees a stream that ended, not a broken one.
                    sink.done();
                    return true;
                } else {
                    text = ":\n\n";
                }
                return sink.write(text.data(), text.size());
            },
            [this](bool) { --streams_; });
    }

    // Whether the answer carries a picture of a window: a copy of it (256 MB
    // at 8192 x 8192) lives until it is encoded, outside the session lock.
    static bool AnswersPicture(const Route& route, const httplib::Request& req) {
        const std::string_view path = route.path;
        return path == "/api/window.png" || path == "/api/window.rgba" || path == "/api/controls.png" ||
               (path == "/api/event" && req.has_param("picture"));
    }

    // Answers a request of `route`, turning failures into answers.
    void Serve(const Route& route, const httplib::Request& req, httplib::Response& res) {
        try {
            const json body = std::string_view(route.method) == "POST" ? ParseBody(req, route.fields) : json::object();
            const std::string page = PageOf(req);
            const Work work = route.prepare(req, body);
            auto run = [&] {
                session_.UsePage(page);
                lock_.Serving(session_.Page());
                Answer a = work(session_);
                a.page = session_.Page();
                a.projectVersion = session_.ProjectVersion();
                return a;
            };
            // Parallel picture requests wait for a slot before theirs is drawn,
            // so that their memory in flight stays bounded.
            std::shared_ptr<PictureSlot> slot;
            if (AnswersPicture(route, req)) slot = std::make_shared<PictureSlot>(pictures_);
            const auto start = std::chrono::steady_clock::now();
            Answer answer = std::string_view(route.path) == "/api/state" ? lock_.State(run, page) : lock_.Run(run);
            if (!answer.fromRender) changes_.Publish(answer.projectVersion, page);
            Send(res, answer, MillisecondsSince(start), sent_);
            if (slot) HoldUntilSent(res, std::move(slot));
        } catch (const BadRequest& e) {
            SendError(res, 400, e.what());
        } catch (const Refused& e) {
            SendError(res, 409, e.what());
        } catch (const std::bad_alloc&) {
            SendError(res, 500, "out of memory");
        } catch (const std::exception& e) {
            SendError(res, 500, e.what());
        }
    }

    void Add(const Route& route) {
        auto handler = [this, &route](const httplib::Request& req, httplib::Response& res) { Serve(route, req, res); };
        if (std::string_view(route.method) == "GET")
            http_.Get(route.path, handler);
        else
            http_.Post(route.path, handler);
    }

    // Checks every request before routing and sets how connections behave.
    void Configure() {
        http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Each range of a multi-range request is a part of its own answer:
            // a short header could ask for gigabytes. The page asks for none.
            // The library would cut the refusal into the ranges asked for too;
            // the request is its own (not const) object, so they are dropped.
            const bool ranges = req.ranges.size() > 1;
            if (ranges) const_cast<httplib::Request&>(req).ranges.clear();
            const auto [status, message] =
                ranges ? std::pair<int, std::string>(416, "multiple ranges are refused") : gate_.Check(req);
            if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
            SendError(res, status, message);
            // Refused before its body was read: the body must not be taken for the next request.
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
        // The page loads nothing from elsewhere and no other page may frame it.
        http_.set_default_headers({
            {"Content-Security-Policy", "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'; "
                                        "base-uri 'none'; form-action 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            // The address may hold the token: it goes nowhere with a link or a load.
            {"Referrer-Policy", "no-referrer"},
        });
        http_.set_payload_max_length(kMaxBody);
        // Answers go out as headers and body in two writes; without this, a
        // kept-alive connection waits out the client's delayed ACK (~40 ms).
        http_.set_tcp_nodelay(true);
        // The library's default, SO_REUSEPORT, lets a second editor bind the same
        // port and take half of the first one's requests; a quick restart only
        // needs SO_REUSEADDR.
        http_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http_.set_keep_alive_max_count(1000);
        http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            SendError(res, 500, "internal error");
        });
        http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            if (res.status == 413)
                SendError(res, 413, "request body too large");
            else if (res.status >= 400)
                SendError(res, res.status, "bad request");
        });
    }

    // Everything else under /api/ is unknown; outside it only the page's own files exist.
    void AddPageFiles() {
        auto fallback = [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path.rfind("/api/", 0) == 0) {
                SendError(res, 404, "no such request: " + req.method + " " + req.path);
                return;
            }
            const Asset* asset = req.method == "GET" ? FindAsset(req.path) : nullptr;
            if (!asset) {
                SendError(res, 404, "not found");
                return;
            }
            res.set_header("Cache-Control", "no-cache");
            // The page opened with the token keeps it as a cookie for its requests.
            if (req.has_param("token") && gate_.HasToken(req))
                res.set_header("Set-Cookie", gate_.cookie + "=" + gate_.token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->mime);
        };
        http_.Get(".*", fallback);
        http_.Post(".*", fallback);
        http_.Put(".*", fallback);
        http_.Delete(".*", fallback);
    }

    // Pictures drawn and not yet sent, at most kPicturesInFlight.
    static constexpr int kPicturesInFlight = 2;
    std::counting_semaphore<kPicturesInFlight> pictures_{kPicturesInFlight};
    struct PictureSlot {
        explicit PictureSlot(std::counting_semaphore<kPicturesInFlight>& s) : slots(s) { slots.acquire(); }
        PictureSlot(const PictureSlot&) = delete;
        PictureSlot& operator=(const PictureSlot&) = delete;
        ~PictureSlot() { slots.release(); }
        std::counting_semaphore<kPicturesInFlight>& slots;
    };

    // The body goes out through a provider that keeps the slot until the
    // response is done with (written, or dropped with its connection).
    static void HoldUntilSent(httplib::Response& res, std::shared_ptr<PictureSlot> slot) {
        // A provider of no length is taken for one that ends when it says so.
        if (res.body.empty()) return;
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        res.set_content_provider(
            body->size(), type,
            [body](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(body->data() + offset, length);
            },
            [body, slot](bool) mutable {
                body.reset();
                slot.reset();
            });
    }

    Session& session_;
    Gate gate_{"", 0, ""};
    SessionLock lock_;
    SentPictures sent_;
    Changes changes_;
    std::atomic<size_t> streams_{0}; // event streams open
    BoundedServer http_;
};

// A connection made of strings: the requests' bytes in, the answers' out.
class StringStream final : public httplib::Stream {
public:
    explicit StringStream(const std::string& in) : in_(in) {}
    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = in_.copy(ptr, size, at_);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string out;

private:
    const std::string& in_;
    size_t at_ = 0;
};

// The library keeps one request's processing for its socket loop (protected);
// this is the one place that reaches it.
struct RequestProcessing : httplib::Server {
    static bool Process(httplib::Server& server, httplib::Stream& stream, bool& closed) {
        return (server.*&RequestProcessing::process_request)(stream, false, closed, [](httplib::Request&) {});
    }
};

} // namespace

struct OfflineServer::Impl {
    Server server;
    explicit Impl(Session& session) : server(session) {}
};

OfflineServer::OfflineServer(Session& session, const std::string& listen, int port, const std::string& token)
    : impl_(std::make_unique<Impl>(session)) {
    impl_->server.SetGate(Gate(listen, port, token));
}

OfflineServer::~OfflineServer() = default;

std::string OfflineServer::Answer(const std::string& requests, int most) {
    StringStream stream(requests);
    bool closed = false;
    for (int i = 0; i < most && !closed && stream.is_readable(); ++i)
        if (!RequestProcessing::Process(impl_->server.http(), stream, closed)) break;
    return std::move(stream.out);
}

} // namespace lattifold::editor

namespace {

// Why binding `host` port `port` fails, found by trying it once more as the
// server would (the server library keeps the reason to itself).
std::string ListenProblem(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); e != 0)
        return std::string("the address cannot be resolved (") + gai_strerror(e) + ")";
    int error = 0;
    for (const addrinfo* a = found; a && error == 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) error = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    switch (error) {
    case EADDRINUSE: return "the port is in use (another program listens on it; pick another with --port)";
    case EACCES:
    case EPERM: return "not permitted (ports below 1024 need privileges; pick another with --port)";
    case EADDRNOTAVAIL: return "the address is not one of this machine's";
    case 0: return "the server could not bind it";
    default: return std::strerror(error);
    }
}

// The session of `options`, or null after printing why it cannot open.
std::unique_ptr<lattifold::editor::Session> OpenSession(const EditOptions& options) {
    using namespace lattifold::editor;
    try {
        SessionOptions so;
        so.input = options.input;
        so.plateOffset = options.plateOffset;
        so.project = options.project;
        // Without --project the project sits beside the image (photo.jpg,
        // photo.lattifold), so that there is always somewhere to save; an
        // existing one is opened, as --project would.
        if (so.project.empty()) {
            // A sequence's project is named without its frame number (shot.%04d.exr: shot.lattifold).
            so.project = so.input.parent_path() / (PlateStem(options.input) + ".lattifold");
            if (so.project == so.input) so.project.clear();
        }
        so.modulePath = options.modulePath;
        so.language = options.language;
        return std::make_unique<Session>(so);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "lattifold: %s: out of memory opening it in the editor\n", options.input.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lattifold: %s\n", e.what());
    }
    return nullptr;
}

// The run's token: --token's, else the one kept beside the project, else a
// new one; kept beside the project for the next run of the same project.
std::string RunToken(const EditOptions& options, const std::filesystem::path& project) {
    using namespace lattifold::editor;
    const std::filesystem::path file = project.empty() ? std::filesystem::path() : TokenFileOf(project);
    const std::string kept = file.empty() ? std::string() : ReadToken(file);
    const std::string token = !options.token.empty() ? options.token : !kept.empty() ? kept : NewToken();
    if (!file.empty() && token != kept) {
        if (const std::string why = WriteToken(file, token); !why.empty())
            std::fprintf(stderr, "lattifold: edit: %s: cannot keep the token there (%s): a restart needs --token\n",
                         file.c_str(), why.c_str());
    }
    return token;
}

} // namespace

int RunEdit(const EditOptions& options) {
    using namespace lattifold::editor;
    // SIGINT, SIGTERM and SIGHUP are taken by a watcher thread (blocked
    // everywhere else, the server's threads included) that stops the server
    // cleanly.
    sigset_t signals, previous;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    struct RestoreMask {
        sigset_t mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};

    std::unique_ptr<Session> session = OpenSession(options);
    if (!session) return 1;

    Server server(*session);
    int port = options.port;
    if (port == 0) {
        port = server.http().bind_to_any_port(options.listen.c_str());
        if (port < 0) port = -1;
    } else if (!server.http().bind_to_port(options.listen.c_str(), port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "lattifold: edit: cannot listen on %s port %d: %s\n", options.listen.c_str(), options.port,
                     ListenProblem(options.listen, options.port).c_str());
        return 1;
    }
    const std::string token = RunToken(options, session->ProjectFile());
    server.http().WidenBacklog();
    server.SetGate(Gate(options.listen, port, token));
    if (!session->ProjectFile().empty()) std::printf("Project: %s\n", session->ProjectFile().c_str());
    std::printf("Lattifold editor: http://%s:%d/?token=%s\n", UrlHost(options.listen).c_str(), port, token.c_str());
    std::fflush(stdout);

    std::atomic<int> caught{0};
    std::atomic<bool> done{false};
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    const auto statusFor = [](int sig) { return sig == SIGINT || sig == SIGHUP ? 128 + sig : 0; };
    std::thread watcher([&] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0) {
            if (done) return;
            caught = sig;
            // A render in progress stops at once (its request fails), then the server.
            minihost::RequestStop();
            server.Stop();
            // The server waits for the requests it is answering; one that does
            // not end soon (a client that reads slowly, work that cannot stop)
            // must not keep the process from stopping.
            std::unique_lock lock(doneMutex);
            if (!doneChanged.wait_for(lock, std::chrono::milliseconds(700), [&] { return done.load(); })) {
                std::fflush(stdout);
                std::_Exit(statusFor(sig));
            }
            return;
        }
    });
    bool ok = server.http().listen_after_bind();
    {
        const std::lock_guard lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    if (caught == 0) pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    if (caught != 0) return statusFor(caught);
    if (caught == 0 && !ok) {
        std::fprintf(stderr, "lattifold: edit: the server stopped unexpectedly\n");
        return 1;
    }
    return 0;
}
