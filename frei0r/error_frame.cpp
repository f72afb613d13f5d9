/*
 * Draws an error message into a red RGBA buffer with the core library's text calls. The message
 * becomes single-byte text, is broken into lines and drawn in a temporary port, whose darkness
 * then turns into the frame's green and blue. The current port and text code page are shared
 * state, so they are changed under a lock and put back before the return.
 */
#include "error_frame.h"

#include <algorithm>
#include <mutex>

#include "minihost/core.h"
#include "minihost/window.h"

namespace {

// The core library's text reads one code page; Latin-1 is 1252's own range,
// anything else shows as '?'.
std::string ToCodePage1252(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            // Control characters such as a newline or tab become spaces, so Wrap can break there.
            out += static_cast<char>(c >= 0x20 ? c : ' ');
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length == 2 && i + 1 < utf8.size()) {
            // Five bits of the lead byte and six of the next: C3 A9 gives (3 << 6) | 0x29 = 0xE9,
            // e acute.
            const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out += code >= 0xA0 && code <= 0xFF ? static_cast<char>(code) : '?';
        } else {
            out += '?';
        }
        i += length;
    }
    return out;
}

// Words into lines of at most `columns` characters; a longer word is cut.
std::vector<std::string> Wrap(const std::string& text, size_t columns) {
    std::vector<std::string> lines;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        start = end + 1;
        // Needs columns of at least 1: with 0 nothing would be erased and the loop would not end.
        while (word.size() > columns) {
            if (!line.empty()) lines.push_back(std::move(line));
            line.clear();
            lines.push_back(word.substr(0, columns));
            word.erase(0, columns);
        }
        if (!line.empty() && line.size() + 1 + word.size() > columns) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

} // namespace

std::vector<uint8_t> ErrorFrame(int32_t width, int32_t height, const std::string& message) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 255;
        frame[i + 3] = 255;
    }
    // Ports, the current port and the text code page are the core library's
    // globals: one frame is drawn at a time.
    static std::mutex drawing;
    const std::lock_guard lock(drawing);
    GrafPtr port = minihost::NewPort(width, height);
    // Nothing shared has been changed yet, so the plain red frame can be returned without
    // restoring anything.
    if (!port) return frame;
    const GrafPtr previous = minihost::CurrentPort();
    const int32_t codePage = halvorsk::TextCodePage();
    minihost::SetCurrentPort(port);
    halvorsk::SetTextCodePage(1252);
    // At 1920 x 1080 the size is 77 clamped to 40, the margin 20, and a line holds 18800 / 240 =
    // 78 characters.
    const int32_t size = std::clamp(height / 14, 9, 40);
    const int32_t margin = std::max(2, size / 2);
    TextSize(static_cast<int16_t>(size));
    // Sans-serif letters average about 0.6 of the size across.
    const size_t columns = static_cast<size_t>(std::max(1, (width - 2 * margin) * 10 / (size * 6)));
    int32_t baseline = margin + size;
    for (const std::string& line : Wrap(ToCodePage1252("Lattifold cannot render: " + message), columns)) {
        if (baseline > height) break;
        unsigned char text[256];
        // DrawString takes a length byte followed by the text, so a line is cut at 255 characters.
        const size_t n = std::min<size_t>(line.size(), 255);
        text[0] = static_cast<unsigned char>(n);
        std::copy_n(line.begin(), n, text + 1);
        MoveTo(static_cast<int16_t>(margin), static_cast<int16_t>(baseline));
        DrawString(text);
        baseline += size * 5 / 4;
    }
    // Dark text on the white port becomes white text on the red frame.
    const uint8_t* pixels = minihost::PortPixels(port);
    const int32_t rowBytes = minihost::PortRowBytes(port);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // White paper (255) gives ink 0 and leaves the red as it is; black text gives 255 and
            // turns it white; greys at letter edges fall between.
            const uint8_t ink = static_cast<uint8_t>(255 - pixels[static_cast<size_t>(y) * rowBytes + x * 4 + 1]);
            uint8_t* p = frame.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[1] = ink;
            p[2] = ink;
        }
    // The old port is made current again before the temporary one is disposed, so the current port
    // never refers to a disposed one.
    halvorsk::SetTextCodePage(codePage);
    minihost::SetCurrentPort(previous);
    minihost::DisposePort(port);
    return frame;
}
