// The registration record: a little-endian property list, one per language.
#include <cstring>

#include "minihost/module.h"
#include "minihost/registration.h"
#include "minihost/services.h"
#include "text_codepage.h"

namespace minihost {
namespace {

// Must equal what LanguageId returns for English; ReadRegistration looks for it when choosing the
// main record.
constexpr int32_t kEnglish = 1033;

[[noreturn]] void Malformed(const std::string& fault) { throw ModuleError(fault); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, since as a plain int a value of 0x80 or more would run
// into the sign bit. Callers check that four bytes are there.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

struct Property {
    uint32_t key;
    std::span<const uint8_t> data;
};

uint32_t Number32(const Property& p) {
    if (p.data.size() < 4) Malformed("property " + FourCCText(p.key) + " is shorter than 4 bytes");
    return Le32(p.data.data());
}

// The offset counts in bytes: reading at 2 needs at least four bytes of data.
uint16_t Number16(const Property& p, size_t at = 0) {
    if (p.data.size() < at + 2) Malformed("property " + FourCCText(p.key) + " is too short");
    return Le16(p.data.data() + at);
}

// A length byte, then that many characters in the code page.
std::string LengthPrefixed(const Property& p, int32_t codePage) {
    // The empty test must come first, or size() - 1 would wrap round to a huge number. A length
    // byte of 5 needs six bytes of data; bytes beyond the text are ignored.
    if (p.data.empty() || p.data[0] > p.data.size() - 1)
        Malformed("string " + FourCCText(p.key) + " runs past its property");
    const std::string_view raw(reinterpret_cast<const char*>(p.data.data() + 1), p.data[0]);
    auto text = CodePageToUtf8(raw, codePage);
    if (!text) Malformed("string " + FourCCText(p.key) + " is not valid in code page " + std::to_string(codePage));
    return *text;
}

std::string ZeroTerminated(const Property& p) {
    const auto* chars = reinterpret_cast<const char*>(p.data.data());
    // strnlen never reads past the property, and gives back the full size when it meets no zero.
    // Empty data therefore fails too, as 0 equals 0.
    const size_t length = strnlen(chars, p.data.size());
    if (length == p.data.size()) Malformed("string " + FourCCText(p.key) + " has no terminating zero");
    return std::string(chars, length);
}

} // namespace

// Reads the code from its highest byte down, so 0x6B696E64 becomes "kind". Bytes outside printable
// ASCII turn into '?', which keeps error messages readable for damaged records.
std::string FourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Walks the properties in order, checking each length against the bytes left before touching the
// data, and throws ModuleError at the first fault. Unknown keys are skipped, and a repeated key
// overwrites the earlier value.
PiplRecord ParsePipl(std::span<const uint8_t> bytes, int32_t language) {
    constexpr size_t kHeader = 10, kPropertyHeader = 16;
    if (bytes.size() < kHeader) Malformed("record is shorter than its header");
    // The header is packed: signature at byte 0, version at 2, count at 6, ten bytes in all.
    if (Le16(bytes.data()) != 1) Malformed("record signature is not 1");
    if (Le32(bytes.data() + 2) != 0) Malformed("record version is not 0");
    const uint32_t count = Le32(bytes.data() + 6);
    // Dividing avoids the overflow that multiplying a huge count could cause. A 42-byte record has
    // room for (42 - 10) / 16 = 2 property headers, so a count of 3 is refused here.
    if (count > (bytes.size() - kHeader) / kPropertyHeader)
        Malformed("record holds fewer properties than its count of " + std::to_string(count));

    const int32_t codePage = CodePageOf(language);
    PiplRecord record;
    record.language = language;
    bool haveKind = false, haveName = false, haveEntry = false;
    size_t at = kHeader;
    for (uint32_t i = 0; i < count; ++i) {
        // Still needed after the count check, because property data uses up space as well. The
        // position never passes the end, so the subtraction can't wrap.
        if (bytes.size() - at < kPropertyHeader) Malformed("property " + std::to_string(i) + " is truncated");
        const uint8_t* h = bytes.data() + at;
        // The four bytes at offset 8 of the property header are not read.
        const uint32_t vendor = Le32(h), key = Le32(h + 4), length = Le32(h + 12);
        at += kPropertyHeader;
        if (length > bytes.size() - at) Malformed("property " + FourCCText(key) + " runs past the record");
        const Property p{key, bytes.subspan(at, length)};
        // Data is padded to a multiple of four; the last property's padding may be cut.
        at += std::min<size_t>((size_t{length} + 3) & ~size_t{3}, bytes.size() - at);
        // The first property's vendor stands for the whole record; later ones are not compared
        // with it.
        if (i == 0) record.vendor = vendor;

        switch (key) {
        case FourCC("kind"):
            record.kind = Number32(p);
            haveKind = true;
            break;
        case FourCC("name"):
            record.name = LengthPrefixed(p, codePage);
            haveName = true;
            break;
        case FourCC("catg"): record.category = LengthPrefixed(p, codePage); break;
        case FourCC("wx86"):
            record.entryPoint = ZeroTerminated(p);
            haveEntry = true;
            break;
        case FourCC("ePVR"): record.ePVR = static_cast<int32_t>(Number32(p)); break;
        case FourCC("eSVR"):
            record.eSVRMajor = Number16(p, 0);
            record.eSVRMinor = Number16(p, 2);
            break;
        case FourCC("eVER"): record.eVER = Number32(p); break;
        case FourCC("eINF"): record.eINF = Number16(p); break;
        case FourCC("eGLO"): record.eGLO = Number32(p); break;
        // Decoded as 1252 whatever the record's language, so the same bytes give the same match
        // name in each record.
        case FourCC("eMNA"): record.matchName = LengthPrefixed(p, 1252); break;
        case FourCC("hvFL"): record.hvFL = Number32(p); break;
        case FourCC("hvRD"): record.hvRD = Number32(p); break;
        default: break; // properties of other hosts
        }
    }
    // Kind, name and entry point are required; other properties keep the defaults of PiplRecord
    // when absent.
    if (!haveKind) Malformed("record has no kind");
    if (!haveName) Malformed("record has no name");
    if (!haveEntry || record.entryPoint.empty()) Malformed("record names no entry point");
    return record;
}

LocalizedName Registration::ForLanguage(int32_t language) const {
    for (const LocalizedName& l : languages)
        if (l.language == language) return l;
    // Without an exact match the main record's texts are returned, but under the language that was
    // asked for.
    return LocalizedName{language, name, category};
}

Registration ReadRegistration(const std::vector<Resource>& resources, const std::string& file) {
    std::vector<PiplRecord> records;
    for (const Resource& r : resources) {
        // Resources of another type or id are passed over without an error.
        if (r.type != "PIPL" || r.id != kRegistrationResourceId) continue;
        // ParsePipl knows neither file nor language, so its message is wrapped with both here. One
        // bad record rejects the whole file, even if the others parse.
        try {
            records.push_back(ParsePipl(r.data, r.language));
        } catch (const ModuleError& e) {
            throw ModuleError(file + ": registration record (language " + std::to_string(r.language) +
                              "): " + e.what());
        }
        const PiplRecord& p = records.back();
        if (p.kind != FourCC("eFKT"))
            throw ModuleError(file + ": registration record (language " + std::to_string(r.language) + "): kind '" +
                              FourCCText(p.kind) + "' is not an effect ('eFKT')");
    }
    if (records.empty())
        throw ModuleError(file + ": no registration record (PIPL " + std::to_string(kRegistrationResourceId) + ")");

    // English wins wherever it stands; otherwise the first record in resource order is used. The
    // pointer stays valid because records no longer grows.
    const PiplRecord* main = &records.front();
    for (const PiplRecord& p : records)
        if (p.language == kEnglish) {
            main = &p;
            break;
        }
    Registration reg;
    // Copies just the RecordProperties part of the main record; the names by language are gathered
    // separately below, the main record's own included.
    static_cast<RecordProperties&>(reg) = *main;
    for (const PiplRecord& p : records)
        reg.languages.push_back(LocalizedName{p.language, p.name, p.category});
    return reg;
}

} // namespace minihost
