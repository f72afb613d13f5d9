/*
 * Tests the host's string-table service: a descriptor of English entries goes in, a table for the
 * current host language comes out, and its text is read by index and then released. A synthetic
 * module supplies localized resources, both good and damaged, and the fixture sets the language
 * and current module around each load. The cases cover the fallback to English, code pages,
 * markup, and rejected arguments. The last test calls the parsing and markup helpers directly.
 */
#include <gtest/gtest.h>

#include "minihost/module.h"
#include "minihost/services.h"
#include "minihost/src/strings_table.h"
#include "module_fixture.h"

using namespace minihost;
using fixture::Bytes;

namespace {

// Text is what follows the first equals sign. Index 4 has none and reads back as an empty string,
// and so does the null entry at index 5.
const HostStringEntry kEntries[] = {
    {"$$$/T/00=About, v%ld.%ld#{cr}#{cr}Warp", 0, 0, 0},
    {"$$$/T/01=Rows", 0, 0, 0},
    {"$$$/T/02=Geneva{{*MSWindows*}}Arial", 0, 0, 0},
    {"$$$/T/03=Quality", 0, 0, 0},
    {"no equals sign", 0, 0, 0},
    {nullptr, -1, -1, 0},
};
// The count of 6 includes the null entry, so index 5 lies inside the table and index 6 is the
// first one past it.
const HostStringTableDescriptor kDescriptor = {"FX", 6, kEntries};

// A module whose resources carry German, French (short) and Japanese tables.
std::shared_ptr<Module> LocalizedModule() {
    // A function-local static, so the module is built and loaded once and the tests share it.
    static const std::shared_ptr<Module> module = [] {
        // An LSTR body is a four-byte count, high byte first, followed by zero-terminated strings.
        // The German literal is split after \xDC because the b and e that follow are hex digits
        // and would join the escape.
        const Bytes section = fixture::Directory({
            {"PIPL", 16000, 1033, fixture::Pipl(fixture::EffectProperties())},
            {"LSTR", 4127, 1031,
             fixture::Lstr({"\xDC"
                            "ber, v%ld.%ld\r\rVerzerrt",
                            "Zeilen", "Geneva{{*MSWindows*}}Arial", "Qualit\xE4t"})},
            {"LSTR", 4127, 1036, fixture::Lstr({"\xC0 propos\r\nx", "Lignes"})},
            {"LSTR", 4127, 1041,
             fixture::Lstr({fixture::Utf8To("情報\r", "CP932"), fixture::Utf8To("行", "CP932"),
                            "Osaka{{*MSWindows*}}MS PGothic", fixture::Utf8To("画質", "CP932")})},
            {"LSTR", 9999, 1031, Bytes{0, 0, 0, 9, 'a', 0}},   // count past the strings
            {"LSTR", 9998, 1031, Bytes{0, 0, 0, 1, 'a', 'b'}}, // no terminating zero
        });
        return Module::Load(fixture::WithResources(HVFIX_MAIN_PATH, section));
    }();
    return module;
}

class StringsTest : public ::testing::Test {
protected:
    // The host language outlives a test, so it is put back to keep one case from changing the
    // next.
    void TearDown() override { SetHostLanguage(Language::English); }

    // Loads the table in `language` with `module` current; returns the table.
    void* Load(Language language, const Module* module, int32_t id = 4127, HostError expect = 0) {
        // The language must be set before LoadStrings, which picks the table by it. The module
        // scope ends on return, so callers read and release the table after it is gone.
        SetHostLanguage(language);
        ModuleScope scope(module);
        // LoadStrings takes the descriptor through this pointer and replaces the pointer with the
        // loaded table. On failure the pointer still holds the descriptor.
        void* table = const_cast<HostStringTableDescriptor*>(&kDescriptor);
        EXPECT_EQ(services_->LoadStrings(&table, id), expect);
        return table;
    }

    const HostInterfaceServices* services_ = InterfaceServices();
};

TEST_F(StringsTest, EachLanguageWithMarkupInItsCodePage) {
    struct Case {
        Language language;
        int32_t index;
        const char* expected;
    };
    // The French resource holds just two strings, so index 3 falls through to the English entry
    // while indices 0 and 1 stay French.
    const Case cases[] = {
        {Language::English, 0, "About, v%ld.%ld\n\nWarp"},
        {Language::English, 2, "Geneva"},
        {Language::English, 4, ""},
        {Language::German, 0, "Über, v%ld.%ld\n\nVerzerrt"},
        {Language::German, 1, "Zeilen"},
        {Language::German, 2, "Geneva"},
        {Language::German, 3, "Qualität"},
        {Language::French, 0, "À propos\nx"},
        {Language::French, 1, "Lignes"},
        {Language::French, 3, "Quality"}, // beyond the short table: English
        {Language::Japanese, 0, "情報\n"},
        {Language::Japanese, 1, "行"},
        {Language::Japanese, 2, "Osaka"},
        {Language::Japanese, 3, "画質"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(LanguageCode(c.language)) + " " + std::to_string(c.index));
        void* table = Load(c.language, LocalizedModule().get());
        // The text as the module carries it, in its language's code page.
        const char* codePage = c.language == Language::Japanese ? "CP932" : "CP1252";
        // The expected text is written in UTF-8 and converted, since GetString returns code page
        // bytes: Ü is the single byte DC in CP1252. Copying into a std::string also ends the use
        // of the pointer before the release.
        EXPECT_EQ(std::string(services_->GetString(table, c.index, 0, 0)), fixture::Utf8To(c.expected, codePage));
        EXPECT_EQ(services_->ReleaseStrings(&table), 0);
        EXPECT_EQ(table, nullptr);
    }
}

TEST_F(StringsTest, EnglishWithoutAModuleOrWithoutATableForTheLanguage) {
    // Load expects 0 here too: falling back to English counts as success. Index 1 tells the cases
    // apart, as the German table would give Zeilen.
    void* table = Load(Language::German, nullptr);
    EXPECT_STREQ(services_->GetString(table, 1, 0, 0), "Rows");
    services_->ReleaseStrings(&table);
    table = Load(Language::German, LocalizedModule().get(), 4128); // no such resource
    EXPECT_STREQ(services_->GetString(table, 1, 0, 0), "Rows");
    services_->ReleaseStrings(&table);
}

TEST_F(StringsTest, DamagedTablesFailAndLeaveTheDescriptor) {
    // Both resources are German, so the lookup finds them and parsing fails. Unlike a missing
    // resource, a damaged one is an error and does not fall back to English.
    for (int32_t id : {9999, 9998}) {
        void* table = Load(Language::German, LocalizedModule().get(), id, kHostErrResource);
        EXPECT_EQ(table, &kDescriptor);
        // Releasing what is not a loaded table does nothing.
        EXPECT_NE(services_->ReleaseStrings(&table), 0);
        EXPECT_EQ(table, &kDescriptor);
    }
}

TEST_F(StringsTest, BadArgumentsAndIndices) {
    void* none = nullptr;
    EXPECT_EQ(services_->LoadStrings(nullptr, 4127), kHostErrParam);
    EXPECT_EQ(services_->LoadStrings(&none, 4127), kHostErrParam);
    // Valid entries with a count of zero, so the count alone causes the refusal.
    const HostStringTableDescriptor empty = {"FX", 0, kEntries};
    void* emptyTable = const_cast<HostStringTableDescriptor*>(&empty);
    EXPECT_EQ(services_->LoadStrings(&emptyTable, 4127), kHostErrParam);

    void* table = Load(Language::English, nullptr);
    // One below the range, the null entry, the first index past the count, and one far beyond.
    for (int32_t index : {-1, 5, 6, 1000})
        EXPECT_STREQ(services_->GetString(table, index, 0, 0), "") << index;
    EXPECT_STREQ(services_->GetString(nullptr, 0, 0, 0), "");
    services_->ReleaseStrings(&table);
    // The first release set the pointer to null, and releasing null succeeds, whereas releasing an
    // unloaded descriptor returns an error.
    EXPECT_EQ(services_->ReleaseStrings(&table), 0); // already released: nothing to do
}

// A carriage return with its line feed becomes one break, not two, and an unfinished token stays
// as written. Parsing needs the full four-byte count, so three bytes fail, while a count of zero
// gives a valid, empty list. In code page 932 the byte 0x81 needs a second byte, and the
// terminator cannot serve as one.
TEST(StringMarkup, LineBreaksAndPlatformParts) {
    EXPECT_EQ(ApplyMarkup("a#{cr}#{cr}b"), "a\n\nb");
    EXPECT_EQ(ApplyMarkup("a\rb\r\nc"), "a\nb\nc");
    EXPECT_EQ(ApplyMarkup("Osaka{{*MSWindows*}}MS PGothic"), "Osaka");
    EXPECT_EQ(ApplyMarkup("#{c"), "#{c");
    EXPECT_EQ(EnglishText("$$$/HV/x=a=b"), "a=b");
    EXPECT_FALSE(ParseLocalizedStrings(Bytes{0, 0, 0}, 1252));
    EXPECT_FALSE(ParseLocalizedStrings(Bytes{0, 0, 0, 1, 0x81, 0}, 932)); // a lead byte without its trail
    EXPECT_EQ(ParseLocalizedStrings(Bytes{0, 0, 0, 0}, 1252)->size(), 0u);
}

} // namespace
