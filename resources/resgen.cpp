// Build-time generator of the module's resource section: reads the readable
// sources (UTF-8) and writes the directory blob of shell/host/resources.h
// with the registration records and the localized string tables, each in its
// language's code page.
//
//   lattifold_resgen OUTPUT registration.txt LANGUAGE:CODEPAGE:strings.txt ...
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/host/resources.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the PIPL entries of all languages; only the language field of an entry tells them
// apart.
constexpr int32_t kRegistrationId = 16000;
constexpr int32_t kStringsId = 4127;
// Bounds the index in every strings file and is written ahead of the texts. Each file must supply
// all indices from 0 to 11.
constexpr uint32_t kStringCount = 12;

// Throws to the handler in main, which prints the message and exits with 1, so callers need no
// error returns.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Encode(const std::string& utf8, int codePage) {
    const std::string target = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open(target.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) Fail("no conversion to " + target);
    // Four output bytes for each input byte, plus four so that an empty text still has a buffer.
    std::string out(utf8.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* to = out.data();
    size_t outLeft = out.size();
    const size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    // Closed before the result is tested, so that the descriptor is released on the failing path
    // too.
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) Fail("\"" + utf8 + "\" has no form in " + target);
    // outLeft is the unused rest: "abc" into a single-byte page starts with 16 bytes, leaves 13
    // and keeps 3.
    out.resize(out.size() - outLeft);
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) Fail("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lines without comments and blank lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        // Only a leading # makes a comment. One further along stays, as the #{cr} marker in the
        // quoted texts needs.
        if (first == std::string::npos || line[first] == '#') continue;
        lines.push_back(line.substr(first));
    }
    return lines;
}

// The quoted texts of a line, in order.
std::vector<std::string> Quoted(const std::string& line) {
    std::vector<std::string> texts;
    // The search resumes behind the closing quote, so that it is not taken for the next opening
    // one: "a" "b" gives a and b, not the blank between. There is no escape, so a text cannot
    // contain a quote.
    for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos) Fail("unclosed quote in: " + line);
        texts.push_back(line.substr(at + 1, end - at - 1));
        at = end;
    }
    return texts;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // Continues behind the inserted text, so a replacement is never scanned again. `from` must not
    // be empty: it would match everywhere and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Low byte first whatever the build machine's byte order: 0x0102 becomes 02 01.
void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBE32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Counts from the start of `out`, so the alignment is relative to that buffer and not to where it
// is later copied.
void Pad(Bytes& out, size_t multiple) {
    while (out.size() % multiple)
        out.push_back(0);
}

// The first character lands in the highest byte, so Put32 stores the code reversed: "kind" is
// 0x6B696E64 and is written as 64 6E 69 6B.
uint32_t FourCC(const std::string& code) {
    if (code.size() != 4) Fail("not a four-character code: " + code);
    uint32_t v = 0;
    for (char c : code)
        v = (v << 8) | static_cast<uint8_t>(c);
    return v;
}

// Base 0 takes 0x prefixes; indices such as "08" are read with base 10.
uint32_t Number(const std::string& text, int base = 0) {
    size_t used = 0;
    // An empty or non-numeric text makes stoul itself throw, which main reports as well. The test
    // of `used` refuses trailing characters, as in "12x".
    const unsigned long v = std::stoul(text, &used, base);
    if (used != text.size()) Fail("not a number: " + text);
    return static_cast<uint32_t>(v);
}

// ---- The registration record ----------------------------------------------

struct Language {
    int32_t id;
    int codePage;
    std::string name;
    std::string category;
};

// `values` maps a key to the rest of its line, and a repeated key keeps the last value.
// `languages` keeps file order, which becomes the order of the PIPL entries.
struct Registration {
    std::map<std::string, std::string> values;
    std::vector<Language> languages;
};

Registration ReadRegistration(const std::string& path) {
    Registration r;
    for (const std::string& line : Lines(ReadFile(path))) {
        const size_t space = line.find_first_of(" \t");
        const std::string key = line.substr(0, space);
        // Trailing blanks stay in the value, so a four-character code followed by one is refused
        // by FourCC.
        std::string value = space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
        if (key == "language") {
            std::istringstream fields(value);
            Language language{};
            fields >> language.id >> language.codePage;
            const std::vector<std::string> texts = Quoted(value);
            // The stream state covers both numbers, so it is tested only after they have been
            // read.
            if (!fields || texts.size() != 2) Fail("language line needs: id codepage \"name\" \"category\"");
            language.name = texts[0];
            language.category = texts[1];
            r.languages.push_back(language);
        } else {
            r.values[key] = value;
        }
    }
    return r;
}

// The reference points into `r` and is valid only as long as that entry lives.
const std::string& Value(const Registration& r, const std::string& key) {
    const auto it = r.values.find(key);
    if (it == r.values.end()) Fail("registration.txt has no " + key);
    return it->second;
}

// A length byte and the characters; the stated length includes the padding.
Bytes LengthPrefixed(const std::string& text) {
    if (text.size() > 255) Fail("too long for a length-prefixed string: " + text);
    // Braces make a vector of one byte holding the length, not one of that many zeros. The length
    // counts encoded bytes: "abcd" gives 04, four characters and three zeros, 8 bytes in all.
    Bytes data{static_cast<uint8_t>(text.size())};
    data.insert(data.end(), text.begin(), text.end());
    Pad(data, 4);
    return data;
}

Bytes ZeroTerminated(const std::string& text) {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    Pad(data, 4);
    return data;
}

Bytes Number32(uint32_t v) {
    Bytes data;
    Put32(data, v);
    return data;
}

// Builds the record of one language. Only name and catg differ between languages, and both are
// converted to that language's code page; a key absent from the registration fails the run.
Bytes Pipl(const Registration& r, const Language& language) {
    const uint32_t vendor = FourCC(Value(r, "vendor"));
    std::istringstream versions(Value(r, "eSVR"));
    std::string major, minor;
    // A missing part stays empty and is then refused by Number.
    versions >> major >> minor;
    Bytes eSVR;
    Put16(eSVR, static_cast<uint16_t>(Number(major)));
    Put16(eSVR, static_cast<uint16_t>(Number(minor)));
    Bytes eINF;
    Put16(eINF, static_cast<uint16_t>(Number(Value(r, "eINF"))));

    // A vector, because the properties are written in exactly this order.
    const std::vector<std::pair<std::string, Bytes>> properties = {
        {"kind", Number32(FourCC(Value(r, "kind")))},
        {"name", LengthPrefixed(Encode(language.name, language.codePage))},
        {"catg", LengthPrefixed(Encode(language.category, language.codePage))},
        {"wx86", ZeroTerminated(Value(r, "wx86"))},
        {"ePVR", Number32(Number(Value(r, "ePVR")))},
        {"eSVR", eSVR},
        {"eVER", Number32(Number(Value(r, "eVER")))},
        {"eINF", eINF},
        {"eGLO", Number32(Number(Value(r, "eGLO")))},
        {"eMNA", LengthPrefixed(Value(r, "eMNA"))},
        {"hvFL", Number32(Number(Value(r, "hvFL")))},
        {"hvRD", Number32(Number(Value(r, "hvRD")))},
    };
    Bytes out;
    Put16(out, 1); // signature
    Put32(out, 0); // version
    Put32(out, static_cast<uint32_t>(properties.size()));
    for (const auto& [key, data] : properties) {
        Put32(out, vendor);
        Put32(out, FourCC(key));
        Put32(out, 0); // identifier
        // The size is stated before the padding below: eINF says 2 though two zero bytes follow,
        // so the next property is found by rounding up to four.
        Put32(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        // The data is padded to a multiple of four by itself: the 10-byte header
        // leaves the properties off any 4-byte grid of the record.
        out.insert(out.end(), (4 - data.size() % 4) % 4, uint8_t{0});
    }
    return out;
}

// ---- A string table -------------------------------------------------------

Bytes Strings(const std::string& path, int codePage) {
    std::vector<std::string> texts(kStringCount);
    std::vector<bool> seen(kStringCount, false);
    for (const std::string& line : Lines(ReadFile(path))) {
        const std::vector<std::string> quoted = Quoted(line);
        // With base 0, "08" would be taken as octal, stop after the 0 and be refused.
        const uint32_t index = Number(line.substr(0, line.find_first_of(" \t=")), 10);
        // The range test must precede seen[index], which it keeps within the vector. A repeated
        // index is refused, while the order of the lines is free.
        if (quoted.size() != 1 || index >= kStringCount || seen[index]) Fail(path + ": bad line: " + line);
        texts[index] = ReplaceAll(quoted[0], "#{cr}", "\r");
        seen[index] = true;
    }
    // A gap is an error; a text meant to be empty has to be listed as "".
    for (uint32_t i = 0; i < kStringCount; ++i)
        if (!seen[i]) Fail(path + ": string " + std::to_string(i) + " is missing");
    Bytes out;
    PutBE32(out, kStringCount);
    for (const std::string& text : texts) {
        const std::string encoded = Encode(text, codePage);
        out.insert(out.end(), encoded.begin(), encoded.end());
        // An empty text still leaves its zero byte, so the texts after it keep their positions.
        out.push_back(0);
    }
    Pad(out, 2);
    return out;
}

// `type` must be exactly four characters: Directory writes it without a length, and another size
// would shift everything behind it.
struct Resource {
    std::string type;
    int32_t id;
    int32_t language;
    Bytes data;
};

// Writes header, entries and then the data in the same order, so each offset is worked out before
// its data is appended.
Bytes Directory(const std::vector<Resource>& resources) {
    const char* const magic = HOST_RESOURCE_MAGIC;
    Bytes out(magic, magic + 4);
    Put32(out, 1);
    Put32(out, static_cast<uint32_t>(resources.size()));
    // Counted from the start of the blob. This holds only while the 12 header bytes and 20 bytes
    // an entry written here equal the two struct sizes; with two resources the first data then
    // starts at 52.
    uint32_t offset =
        static_cast<uint32_t>(sizeof(HostResourceDirectory) + resources.size() * sizeof(HostResourceEntry));
    for (const Resource& r : resources) {
        out.insert(out.end(), r.type.begin(), r.type.end());
        Put32(out, static_cast<uint32_t>(r.id));
        Put32(out, static_cast<uint32_t>(r.language));
        Put32(out, offset);
        Put32(out, static_cast<uint32_t>(r.data.size()));
        // Must advance by as much as the padded data below: 10 bytes take 12. The entry itself
        // states the unpadded 10.
        offset += static_cast<uint32_t>((r.data.size() + 3) & ~size_t{3});
    }
    for (const Resource& r : resources) {
        out.insert(out.end(), r.data.begin(), r.data.end());
        Pad(out, 4);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) Fail("usage: lattifold_resgen OUTPUT registration.txt LANGUAGE:CODEPAGE:strings.txt ...");
        std::vector<Resource> resources;
        const Registration registration = ReadRegistration(argv[2]);
        for (const Language& language : registration.languages)
            resources.push_back({"PIPL", kRegistrationId, language.id, Pipl(registration, language)});
        // The whole blob is built in memory before a file is opened, so an error in a source
        // leaves the existing output untouched.
        for (int i = 3; i < argc; ++i) {
            const std::string spec = argv[i];
            const size_t first = spec.find(':');
            // Splits at the first two colons only, so the path may contain more: "1:1252:a.txt"
            // gives 1, 1252 and a.txt. Without a first colon, first + 1 wraps to 0, which is
            // harmless as both are tested next.
            const size_t second = spec.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) Fail("not LANGUAGE:CODEPAGE:FILE: " + spec);
            const auto language = static_cast<int32_t>(Number(spec.substr(0, first)));
            const int codePage = static_cast<int>(Number(spec.substr(first + 1, second - first - 1)));
            resources.push_back({"LSTR", kStringsId, language, Strings(spec.substr(second + 1), codePage)});
        }
        const Bytes blob = Directory(resources);
        // Beside the output, so that the rename stays within one directory.
        const std::string temporary = std::string(argv[1]) + ".tmp";
        {
            // The enclosing block closes the stream, writing out its buffer, before the file is
            // renamed.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
            if (!out) Fail("cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), argv[1]) != 0)
            Fail("cannot write " + std::string(argv[1]) + ": " + std::strerror(errno));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lattifold_resgen: %s\n", e.what());
        return 1;
    }
}
