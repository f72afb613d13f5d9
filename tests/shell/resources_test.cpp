// The resources the module file carries, byte for byte: the registration
// records in six languages and the string tables in three.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "minihost/module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The file is read on the first call only; the tests in this file then share the one list.
const std::vector<minihost::Resource>& ModuleResources() {
    static const std::vector<minihost::Resource> resources = minihost::ReadResources(LATTIFOLD_MODULE_PATH);
    return resources;
}

// Takes the source encoding before the target, while iconv_open wants the target first. The buffer
// allows four output bytes for each input byte, which covers a one-byte character growing to two
// or three in UTF-8. A failed conversion is recorded by EXPECT and does not stop the test.
std::string Convert(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    char* at = out.data();
    size_t inLeft = text.size(), outLeft = out.size();
    const size_t done = iconv(cd, &in, &inLeft, &at, &outLeft);
    iconv_close(cd);
    EXPECT_NE(done, static_cast<size_t>(-1)) << "not convertible: " << text;
    // iconv counts outLeft down as it writes, so this cuts off the unused tail of the buffer.
    out.resize(out.size() - outLeft);
    return out;
}
// Used in both directions: to encode the expected category names and to decode the string tables.
const char* CodePage(int32_t language) { return language == 1041 ? "CP932" : "CP1252"; }

void Le16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 32; i += 8)
        out.push_back(uint8_t(v >> i));
}
// The first character lands in the highest byte, so "kind" becomes 0x6B696E64. Le32 then writes
// the low byte first, which puts "dnik" in the record.
uint32_t Code(const char (&c)[5]) {
    return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | uint32_t(c[3]);
}

// The record as the registration table lays it out, for one name and category.
Bytes ExpectedPipl(uint32_t vendor, const std::string& category) {
    // data and length are kept apart because the stored length does not follow one rule: it
    // includes the padding for name, catg, wx86 and eMNA, but eINF states 2 although two zero
    // bytes follow its data.
    struct Property {
        uint32_t key;
        Bytes data; // without the padding
        uint32_t length;
    };
    // The leading byte counts the encoded bytes after it and not itself, so "Lattifold" gives 9
    // and ten bytes in total. Text must be under 256 bytes for the count to fit.
    const auto counted = [](const std::string& text) {
        Bytes b{uint8_t(text.size())};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    const auto number = [](uint32_t v) {
        Bytes b;
        Le32(b, v);
        return b;
    };
    // Rounds up to a multiple of four: "Distort" with its count byte is 8 and stays 8, "Verzerren"
    // is 10 and becomes 12.
    const auto padded = [](size_t n) { return uint32_t((n + 3) / 4 * 4); };
    Bytes eSVR, eINF;
    Le16(eSVR, 12);
    Le16(eSVR, 12);
    Le16(eINF, 0);
    const Bytes name = counted("Lattifold"), catg = counted(category), mna = counted("OSTR LATTIFOLD");
    const std::vector<Property> properties = {
        {Code("kind"), number(Code("eFKT")), 4},
        {Code("name"), name, 12},
        {Code("catg"), catg, padded(catg.size())},
        {Code("wx86"), {'m', 'a', 'i', 'n', 0}, 8},
        {Code("ePVR"), number(2), 4},
        {Code("eSVR"), eSVR, 4},
        {Code("eVER"), number(0x00100000), 4},
        {Code("eINF"), eINF, 2},
        {Code("eGLO"), number(0x02008240), 4},
        {Code("eMNA"), mna, 16},
        {Code("hvFL"), number(1), 4},
        {Code("hvRD"), number(0), 4},
    };
    // The header takes 2 + 4 + 4 = 10 bytes, and its last field must equal the number of entries
    // in properties.
    Bytes out;
    Le16(out, 1);
    Le32(out, 0);
    Le32(out, 12);
    for (const Property& p : properties) {
        Le32(out, vendor);
        Le32(out, p.key);
        Le32(out, 0);
        Le32(out, p.length);
        out.insert(out.end(), p.data.begin(), p.data.end());
        // Each property's data is padded to a multiple of four by itself.
        out.insert(out.end(), (4 - p.data.size() % 4) % 4, uint8_t{0});
    }
    return out;
}

} // namespace

TEST(Resources, SixRegistrationRecordsAndThreeStringTables) {
    std::map<std::string, std::vector<int32_t>> languages;
    for (const minihost::Resource& r : ModuleResources()) {
        EXPECT_EQ(r.id, r.type == "PIPL" ? 16000 : 4127) << r.type;
        languages[r.type].push_back(r.language);
    }
    // The order of the resources in the file is not part of the check. Duplicates stay in the list
    // and make the comparison fail.
    for (auto& [type, list] : languages)
        std::sort(list.begin(), list.end());
    // Indexing adds an empty list for a type that is absent, so this comparison reports the
    // absence, and the size check below catches any additional type.
    EXPECT_EQ(languages["PIPL"], (std::vector<int32_t>{1031, 1033, 1034, 1036, 1040, 1041}));
    EXPECT_EQ(languages["LSTR"], (std::vector<int32_t>{1031, 1036, 1041}));
    EXPECT_EQ(languages.size(), 2u);
}

TEST(Resources, RegistrationRecordsByteForByte) {
    const std::map<int32_t, std::string> categories = {
        {1033, "Distort"},     {1031, "Verzerren"},   {1034, "Distorsionar"},
        {1036, "Déformation"}, {1040, "Distorsione"}, {1041, "ディストーション"},
    };
    for (const auto& [language, category] : categories) {
        SCOPED_TRACE(language);
        const minihost::Resource* r = minihost::FindResource(ModuleResources(), "PIPL", 16000, language);
        ASSERT_NE(r, nullptr);
        // Ten header bytes and the four vendor bytes of the first property must be there before
        // they are read.
        ASSERT_GE(r->data.size(), 14u);
        // The vendor is the host maker's; it is the same in every property.
        uint32_t vendor = 0;
        for (int i = 0; i < 4; ++i)
            vendor |= uint32_t(r->data[10 + size_t(i)]) << (8 * i);
        // The vendor read from the first property is expected in all twelve, so a differing one
        // fails. The category must be converted before it is counted: "Déformation" is 12 bytes in
        // UTF-8 but 11 in CP1252.
        const Bytes expected = ExpectedPipl(vendor, Convert(category, "UTF-8", CodePage(language)));
        EXPECT_EQ(r->data, expected);
        // Four-character codes read reversed in the file.
        const std::string file(r->data.begin(), r->data.end());
        EXPECT_NE(file.find("dnik"), std::string::npos);
        EXPECT_NE(file.find("TKFe"), std::string::npos);
    }
}

TEST(Resources, StringTablesInTheirCodePages) {
    struct Table {
        int32_t language;
        std::vector<std::string> texts; // indices 1 to 11
        std::string description;        // the about text's last paragraph
    };
    const Table tables[] = {
        {1031,
         {"Zeilen", "Spalten", "Elastizität", "Steif|Normal|Lose|Flüssig", "Verzerrungsgitter",
          "Geneva{{*MSWindows*}}Arial", "9", "Zeilen: %1d  Spalten: %1d", "Zuweisungsfehler", "Ungültiger Parameter",
          "Qualität"},
         "Verzerrt ein Bild mit einem m x n-Array bikubischer Bézier-Coons-Patches."},
        {1036,
         {"Lignes", "Colonnes", "Elasticité", "Rigide|Normale|Souple|Liquide", "Maillage de distortion",
          "Geneva{{*MSWindows*}}Arial", "9", "Lignes : %1d  Colonnes : %1d", "Erreur d´attribution",
          "Paramètre incorrect", "Qualité"},
         "Déforme une image au moyen d'un tableau n x m de connexions bicubiques Bézier-Coons."},
        {1041,
         {"行", "列", "弾力性", "硬い|普通|軟らかい|液体", "ディストーションメッシュ", "Osaka{{*MSWindows*}}MS PGothic",
          "9", "行: %1d  列: %1d", "割り当てエラー", "不良なパラメータ", "画質"},
         "イメージにn x m Coonsワープを適用します。\r" + std::string(46, ' ')},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.language);
        const minihost::Resource* r = minihost::FindResource(ModuleResources(), "LSTR", 4127, t.language);
        ASSERT_NE(r, nullptr);
        const Bytes& d = r->data;
        ASSERT_GE(d.size(), 4u);
        // The count is stored high byte first, unlike the numbers in the registration records, and
        // matches the twelve strings read below.
        EXPECT_EQ((Bytes{d.begin(), d.begin() + 4}), (Bytes{0, 0, 0, 12}));
        EXPECT_EQ(d.size() % 2, 0u);
        std::vector<std::string> strings;
        size_t at = 4;
        for (int i = 0; i < 12; ++i) {
            // Searching for a zero byte is sound in CP932 too, since the second byte of a two-byte
            // character is never zero.
            const auto end = std::find(d.begin() + long(at), d.end(), 0);
            ASSERT_NE(end, d.end()) << "string " << i << " has no terminating zero";
            strings.push_back(Convert(std::string(d.begin() + long(at), end), CodePage(t.language), "UTF-8"));
            at = size_t(end - d.begin()) + 1;
        }
        // At most one zero byte of padding after the last string.
        EXPECT_EQ(d.size() - at, at % 2);
        for (size_t i = at; i < d.size(); ++i)
            EXPECT_EQ(d[i], 0);
        // String 0 is the about text, checked separately below, so texts[0] belongs to index 1.
        for (size_t i = 1; i < 12; ++i)
            EXPECT_EQ(strings[i], t.texts[i - 1]) << "index " << i;
        const std::string& about = strings[0];
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // version placeholders are expected unfilled.
        EXPECT_EQ(about.rfind("Lattifold, v%ld.%ld\r\r", 0), 0u) << about;
        const size_t last = about.rfind("\r\r");
        ASSERT_NE(last, std::string::npos);
        // Different first and last separators mean at least two breaks. The single carriage return
        // inside the Japanese description does not count as one.
        EXPECT_GT(last, about.find("\r\r")) << "three paragraphs";
        EXPECT_EQ(about.substr(last + 2), t.description);
        for (const std::string& s : strings) {
            EXPECT_EQ(s.find("#{cr}"), std::string::npos) << s;
            EXPECT_EQ(s.find('\n'), std::string::npos) << "line breaks are carriage returns: " << s;
        }
    }
}
