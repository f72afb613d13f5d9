// Text through FreeType: font numbers for the names the effect asks for, and
// DrawString, which reads its text in the host's code page. Fonts come from Debian's font packages; a missing file falls back
// to the next font that loads, and with none at all text is simply not drawn.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "minihost/core.h"
#include "minihost/core/port.h"

using corelib_detail::CurrentPort;
using corelib_detail::PixelAt;

namespace {

constexpr const char* kSansFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kGothicFile = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
constexpr const char* kPGothicFile = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf";

constexpr int16_t kDefaultFont = 0;
constexpr int16_t kDefaultSize = 12;

struct FontName {
    const char* name;
    int16_t number;
    const char* file;
};

// The names of the effect's string tables, and the real fonts standing in for them.
constexpr FontName kFonts[] = {
    {"Geneva", 3, kSansFile},
    {"Arial", 4, kSansFile},
    {"Osaka", 1024, kGothicFile},
    {"MS PGothic", 1025, kPGothicFile},
};

const char* FileOfFont(int16_t number) {
    for (const auto& f : kFonts) {
        if (f.number == number) {
            return f.file;
        }
    }
    return kSansFile;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class FontCache {
public:
    ~FontCache() {
        for (auto& [path, face] : faces_) {
            if (face) {
                FT_Done_Face(face);
            }
        }
        if (library_) {
            FT_Done_FreeType(library_);
        }
    }

    // The face of `path`, or null when the file does not load.
    FT_Face Face(const char* path) {
        if (!library_ && !triedLibrary_) {
            triedLibrary_ = true;
            if (FT_Init_FreeType(&library_) != 0) {
                library_ = nullptr;
            }
        }
        if (!library_) {
            return nullptr;
        }
        auto [it, inserted] = faces_.try_emplace(path, nullptr);
        if (inserted && FT_New_Face(library_, path, 0, &it->second) != 0) {
            it->second = nullptr;
        }
        return it->second;
    }

    std::mutex mutex;

private:
    FT_Library library_ = nullptr;
    bool triedLibrary_ = false;
    std::map<std::string, FT_Face> faces_;
};

FontCache& Cache() {
    static FontCache cache;
    return cache;
}

// Decodes one UTF-8 sequence; malformed bytes read as U+FFFD, one byte each.
char32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) {
    const unsigned char c = *p++;
    if (c < 0x80) {
        return c;
    }
    int extra = 0;
    char32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        code = c & 0x07;
    } else {
        return 0xFFFD;
    }
    if (end - p < extra) {
        p = end;
        return 0xFFFD;
    }
    for (int i = 0; i < extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0xFFFD;
        }
    }
    for (int i = 0; i < extra; ++i) {
        code = (code << 6) | (*p++ & 0x3F);
    }
    return code;
}

// Darkens the port toward black by the glyph's coverage.
void BlendGlyph(HostPort& port, const FT_Bitmap& bitmap, int32_t left, int32_t top) {
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int32_t v = top + static_cast<int32_t>(row);
        if (v < 0 || v >= port.height) {
            continue;
        }
        const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
            const int32_t h = left + static_cast<int32_t>(col);
            const unsigned coverage = src[col];
            if (h < 0 || h >= port.width || coverage == 0) {
                continue;
            }
            uint8_t* p = PixelAt(port, h, v);
            for (int c = 1; c < 4; ++c) {
                p[c] = static_cast<uint8_t>((p[c] * (255 - coverage) + 127) / 255);
            }
        }
    }
}

} // namespace

extern "C" {

void GetFNum(const unsigned char* name, int16_t* number) {
    if (!number) {
        return;
    }
    *number = kDefaultFont;
    if (!name) {
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(name + 1), name[0]);
    // A name still carrying the string service's platform markup means the part
    // for platforms other than Windows, the one before the marker.
    if (const size_t marker = text.find("{{*"); marker != std::string_view::npos) {
        text = text.substr(0, marker);
    }
    for (const auto& f : kFonts) {
        if (SameName(text, f.name)) {
            *number = f.number;
            return;
        }
    }
}

void DrawString(const unsigned char* text) {
    HostPort* port = CurrentPort();
    if (!port || !text) {
        return;
    }
    FontCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    // The port's font first, then the others for characters it lacks.
    FT_Face chain[3] = {cache.Face(FileOfFont(port->textFont)), cache.Face(kSansFile), cache.Face(kGothicFile)};
    const FT_UInt pixels = port->textSize > 0 ? static_cast<FT_UInt>(port->textSize) : kDefaultSize;
    // The text is in the code page the host set (the module's language).
    const std::string utf8 = halvorsk::CodePageToUtf8Shown(
        std::string_view(reinterpret_cast<const char*>(text + 1), text[0]), halvorsk::TextCodePage());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const unsigned char* const end = p + utf8.size();
    int32_t pen = port->pen.location.h;
    const int32_t baseline = port->pen.location.v;
    while (p < end) {
        const char32_t code = NextCodePoint(p, end);
        FT_Face face = nullptr;
        FT_UInt glyph = 0;
        for (FT_Face candidate : chain) {
            if (candidate && (glyph = FT_Get_Char_Index(candidate, code)) != 0) {
                face = candidate;
                break;
            }
        }
        if (!face) {
            face = chain[0] ? chain[0] : (chain[1] ? chain[1] : chain[2]);
            if (!face) {
                return;
            }
            glyph = 0; // the font's missing-glyph box
        }
        if (FT_Set_Pixel_Sizes(face, 0, pixels) != 0 || FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0) {
            continue;
        }
        const FT_GlyphSlot slot = face->glyph;
        BlendGlyph(*port, slot->bitmap, pen + slot->bitmap_left, baseline - slot->bitmap_top);
        pen += static_cast<int32_t>((slot->advance.x + 32) >> 6);
    }
    port->pen.location.h = static_cast<int16_t>(std::clamp(pen, -32768, 32767));
}

} // extern "C"
