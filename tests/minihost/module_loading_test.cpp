/*
 * Exercises the host's module loader on real shared objects. Resource directories built byte by
 * byte are written into copies of fixture modules, and the loader must either read the right
 * registration and call the module's own entry point, or refuse with a ModuleError that names the
 * file and the fault. Small helpers drop, replace or overwrite one part of a good record to make
 * the refusals. Further tests run modules through a HostSession in several languages and read the
 * effect module's symbol table directly. The tests that open sessions in other languages set
 * English again at their end.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "minihost/module.h"
#include "minihost/session.h"
#include "module_fixture.h"

using namespace minihost;
using fixture::Bytes;

namespace {

// The message of the ModuleError that loading `path` raises, or "" when it loads.
std::string LoadFailure(const std::string& path) {
    // Only ModuleError is caught: any other exception escapes and fails the calling test, so a
    // refusal of the wrong type cannot pass for a proper one.
    try {
        Module::Load(path);
    } catch (const ModuleError& e) {
        return e.what();
    }
    return "";
}

TEST(ModuleLoad, ReadsTheRecordAndCallsTheModulesOwnEntryPoint) {
    const std::string path = fixture::WithResources(HVFIX_MAIN_PATH, fixture::StandardResources());
    const auto module = Module::Load(path);
    const Registration& r = module->registration();
    EXPECT_EQ(r.vendor, fixture::kVendor);
    EXPECT_EQ(FourCCText(r.kind), "eFKT");
    EXPECT_EQ(r.name, "Lattifold");
    EXPECT_EQ(r.category, "Distort");
    EXPECT_EQ(r.entryPoint, "main");
    EXPECT_EQ(r.ePVR, 2);
    EXPECT_EQ(r.eSVRMajor, 12);
    EXPECT_EQ(r.eSVRMinor, 12);
    EXPECT_EQ(r.eVER, 0x00100000u);
    EXPECT_EQ(r.eINF, 0);
    EXPECT_EQ(r.eGLO, 0x02008240u);
    EXPECT_EQ(r.matchName, "OSTR LATTIFOLD");
    EXPECT_EQ(r.hvFL, 1u);
    EXPECT_EQ(r.hvRD, 0u);
    ASSERT_EQ(r.languages.size(), 2u);
    EXPECT_EQ(r.ForLanguage(1031).category, "Verzerren");
    EXPECT_EQ(r.ForLanguage(1041).category, "Distort"); // no Japanese record: the English one

    // Command 2 of the fixture answers 42: the entry point is the module's,
    // not this test program's own main.
    HostOutput output{};
    HostInput input{};
    // The fixture returns 42 before it reads any argument, so the zeroed input and the null
    // pointers are never followed.
    EXPECT_EQ(module->Call(2, &input, &output, nullptr, nullptr, nullptr), 42);
    EXPECT_EQ(module->FindResource("PIPL", 16000, 1031)->language, 1031);
}

TEST(ModuleLoad, EnglishRecordIsTheMainOneWhateverItsPosition) {
    // English stands second here, between French (1036) and Japanese (1041). The French literal is
    // split after \xE9 because a hex escape takes in every hex digit that follows, and the "f" of
    // "formation" is one.
    const Bytes section = fixture::Directory({
        {"PIPL", 16000, 1036,
         fixture::Pipl(fixture::EffectProperties("Lattifold", "D\xE9"
                                                              "formation"))},
        {"PIPL", 16000, 1033, fixture::Pipl(fixture::EffectProperties())},
        {"PIPL", 16000, 1041,
         fixture::Pipl(fixture::EffectProperties("Lattifold", fixture::Utf8To("ディストーション", "CP932")))},
    });
    const auto module = Module::Load(fixture::WithResources(HVFIX_MAIN_PATH, section));
    const Registration& r = module->registration();
    // Taking the first record in the directory would give the French category here.
    EXPECT_EQ(r.category, "Distort");
    EXPECT_EQ(r.ForLanguage(1036).category, "Déformation");      // code page 1252
    EXPECT_EQ(r.ForLanguage(1041).category, "ディストーション"); // code page 932
}

// One faulty resource section and the text its refusal must contain. The section is written over
// the fixture's 16384-byte one, so it may not be larger than that.
struct BrokenCase {
    const char* what;
    Bytes section;
    const char* fault; // part of the message
};

// Pipl takes its count from the list it is given, so the record built from this result is well
// formed with a count of 11; the missing property is its only fault.
std::vector<fixture::Property> Without(const char* key) {
    auto properties = fixture::EffectProperties();
    std::erase_if(properties, [&](const fixture::Property& p) { return p.key == key; });
    return properties;
}

// The data can be moved inside the loop because the twelve keys differ, so at most one property
// matches. A key that is not in the list leaves the properties as they were.
std::vector<fixture::Property> With(const char* key, Bytes data) {
    auto properties = fixture::EffectProperties();
    for (auto& p : properties)
        if (p.key == key) p.data = std::move(data);
    return properties;
}

Bytes EnglishRecord(Bytes pipl) { return fixture::Directory({{"PIPL", 16000, 1033, std::move(pipl)}}); }

// Overwrites bytes in a copy, so the caller's original can serve for further cases. The length
// stays the same, and `at` plus the number of values must lie within the bytes.
Bytes Patched(Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

TEST(ModuleLoad, RefusesBrokenRecordsNamingFileAndFault) {
    const Bytes good = fixture::Pipl(fixture::EffectProperties());
    // Cut inside the name's data: too short for the count's property headers.
    const Bytes truncated(good.begin(), good.begin() + 50);
    // Cut inside the last property's data: every header is there, its data is not.
    const Bytes truncatedTail(good.begin(), good.end() - 2);
    // The count is a little-endian 32-bit number at offset 6, after the 2-byte signature and the
    // 4-byte version. This makes it 255, whose 16-byte property headers alone would need 4080
    // bytes, while the record has 278.
    const Bytes countTooLarge = Patched(good, 6, {0xFF});
    // 13 headers would need 208 bytes and still fit in the record's size, so this fault shows only
    // when the walk reaches property 12, counted from 0, and finds no bytes left.
    const Bytes countOneMore = Patched(good, 6, {13});
    // The directory offsets used below: version at 4, count at 8, first entry at 12. Within an
    // entry the data offset follows type, id and language, hence 12 + 12; the value written there,
    // 0xFFF0 or 65520, lies past the 16384-byte section. The bad German record stands beside a
    // good English one, to show that each language's record is checked and not just the main one.
    const std::vector<BrokenCase> cases = {
        {"no directory", Bytes{'X', 'X', 'X', 'X', 1}, "no directory"},
        {"directory version", Patched(fixture::StandardResources(), 4, {2}), "version 2"},
        {"directory count past the section", Patched(fixture::StandardResources(), 8, {0xFF, 0xFF, 0xFF}),
         "directory truncated"},
        {"entry past the section", Patched(fixture::StandardResources(), 12 + 12, {0xF0, 0xFF, 0, 0}), "out of bounds"},
        {"no record", fixture::Directory({{"LSTR", 4127, 1031, fixture::Lstr({"x"})}}), "no registration record"},
        {"record signature", EnglishRecord(Patched(good, 0, {2})), "signature"},
        {"record version", EnglishRecord(Patched(good, 2, {1})), "version is not 0"},
        {"count far above the properties", EnglishRecord(countTooLarge), "fewer properties"},
        {"count one above the properties", EnglishRecord(countOneMore), "property 12 is truncated"},
        {"truncated record", EnglishRecord(truncated), "fewer properties than its count of 12"},
        {"truncated last property", EnglishRecord(truncatedTail), "property hvRD runs past the record"},
        {"wrong kind", EnglishRecord(fixture::Pipl(With("kind", fixture::Number32(FourCC("eFLT"))))),
         "kind 'eFLT' is not an effect"},
        {"short kind", EnglishRecord(fixture::Pipl(With("kind", Bytes{1, 2}))), "shorter than 4 bytes"},
        {"no kind", EnglishRecord(fixture::Pipl(Without("kind"))), "no kind"},
        {"no name", EnglishRecord(fixture::Pipl(Without("name"))), "no name"},
        {"name past its property", EnglishRecord(fixture::Pipl(With("name", Bytes{200, 'L', 'a'}))),
         "runs past its property"},
        {"no entry point", EnglishRecord(fixture::Pipl(Without("wx86"))), "names no entry point"},
        {"unterminated entry point", EnglishRecord(fixture::Pipl(With("wx86", Bytes{'m', 'a', 'i', 'n'}))),
         "no terminating zero"},
        {"bad German record", fixture::Directory({{"PIPL", 16000, 1033, good}, {"PIPL", 16000, 1031, truncated}}),
         "language 1031"},
        {"entry point not defined", fixture::StandardResources("absent"), "'absent' named by the registration"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fixture::WithResources(HVFIX_MAIN_PATH, c.section);
        // If the module loads after all, the message is empty and both searches below fail, so an
        // accepted fault is reported too.
        const std::string message = LoadFailure(path);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    }
}

TEST(ModuleLoad, RefusesAnEntryPointThatOnlyADependencyDefines) {
    // The fixture defines no entry point of its own but links a library that
    // exports `main`, and the C library: dlsym on the module finds those.
    const std::pair<const char*, const char*> cases[] = {{"main", "hvfix_dependency"},
                                                         {"gnu_get_libc_version", "libc"}};
    for (const auto& [entry, holder] : cases) {
        SCOPED_TRACE(entry);
        // The entry name is carried in the wx86 property of both the English and the German
        // record, so each case needs a copy of the module with its own resources.
        const std::string path = fixture::WithResources(HVFIX_NOMAIN_PATH, fixture::StandardResources(entry));
        const std::string message = LoadFailure(path);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("not defined in the module itself"), std::string::npos) << message;
        EXPECT_NE(message.find(holder), std::string::npos) << message;
    }
}

TEST(ModuleLoad, RefusesFilesWithoutResources) {
    const Bytes module = fixture::ReadFile(fixture::WithResources(HVFIX_MAIN_PATH, fixture::StandardResources()));
    // Rename the section in the section name table.
    Bytes renamed = module;
    const std::string name = ".hvrsrc";
    auto at = std::search(renamed.begin(), renamed.end(), name.begin(), name.end());
    // Without a match, the write below would go past the end of the bytes.
    ASSERT_NE(at, renamed.end());
    // The name becomes ".Xvrsrc". Its length is unchanged, so every offset in the file still holds
    // and the missing name is the only fault.
    at[1] = 'X';
    struct Case {
        const char* what;
        Bytes file;
        const char* fault;
    };
    // The cut at 200 bytes keeps the whole 64-byte ELF header, whose section table offset then
    // points past the end of the file.
    const std::vector<Case> cases = {
        {"renamed section", renamed, "no .hvrsrc section"},
        {"text file", Bytes{'h', 'e', 'l', 'l', 'o'}, "not an ELF file"},
        {"32-bit class", Patched(module, EI_CLASS, {ELFCLASS32}), "64-bit"},
        {"cut after the header", Bytes(module.begin(), module.begin() + 200), "section headers out of bounds"},
        {"empty file", Bytes{}, "not an ELF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // WithResources has to find the resource section before it can write, so these files are
        // written out directly.
        const std::string path = fixture::WriteTemporary(c.file, "broken");
        const std::string message = LoadFailure(path);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    }
    EXPECT_NE(LoadFailure("/nonexistent/module.so").find("cannot be opened"), std::string::npos);
    // A directory exists, so it must be told apart from a missing file by a fault of its own.
    const std::string folder = std::filesystem::temp_directory_path().string();
    EXPECT_NE(LoadFailure(folder).find(folder + ": not a regular file"), std::string::npos) << LoadFailure(folder);
}

TEST(ModuleLoad, DamagedHeadersNeverReadOutOfBounds) {
    // Every byte of the ELF header and of the section header table, set to 0xFF
    // in turn: reading either succeeds or throws ModuleError.
    const Bytes module = fixture::ReadFile(fixture::WithResources(HVFIX_MAIN_PATH, fixture::StandardResources()));
    Elf64_Ehdr header;
    std::memcpy(&header, module.data(), sizeof header);
    std::vector<size_t> offsets;
    for (size_t i = 0; i < sizeof header; ++i)
        offsets.push_back(i);
    // The product is widened to size_t first; two 16-bit fields would otherwise be multiplied as
    // int.
    for (size_t i = 0; i < size_t{header.e_shnum} * header.e_shentsize; ++i)
        offsets.push_back(header.e_shoff + i);
    for (size_t at : offsets) {
        // In the top byte of a 64-bit offset, 0xFF gives a value near the upper limit, where
        // adding a size can wrap round to a small number, and 0x7F gives one that is huge yet
        // still positive when read as signed.
        for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x7F}}) {
            Bytes damaged = module;
            damaged[at] = value;
            // Nothing is checked about the result: a crash or an exception of another type is what
            // fails the test. Parsing works on the bytes in memory, so no damaged file reaches the
            // dynamic loader.
            try {
                ParseResources(damaged, "damaged");
            } catch (const ModuleError&) {
            }
        }
    }
}

TEST(ModuleLoad, SessionCallsWithTheModuleCurrent) {
    // The fixture's command 1 loads its string table through the services and
    // copies string 0 into the message.
    const Bytes section = fixture::Directory({
        {"PIPL", 16000, 1033, fixture::Pipl(fixture::EffectProperties())},
        {"LSTR", 4127, 1031, fixture::Lstr({"Hallo\rWelt", "Geneva{{*MSWindows*}}Arial"})},
    });
    const std::string path = fixture::WithResources(HVFIX_MAIN_PATH, section);
    for (const auto& [language, expected] :
         {std::pair{Language::German, "Hallo\nWelt"}, std::pair{Language::English, "Hello\nWorld"}}) {
        HostSession session(path, language);
        HostInput input = session.MakeInput();
        HostOutput output{};
        EXPECT_EQ(session.Call(1, &input, &output), 0);
        EXPECT_STREQ(output.message, expected);
    }
    SetHostLanguage(Language::English);
}

struct DynamicSymbol {
    std::string name;
    unsigned type;
};

// The symbols a shared object defines in its dynamic symbol table.
std::vector<DynamicSymbol> DefinedDynamicSymbols(const Bytes& file) {
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    auto section = [&](size_t i) {
        Elf64_Shdr s;
        // Entries are stepped by the size the header states and copied out, since a byte buffer
        // promises no alignment for the struct.
        std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    std::vector<DynamicSymbol> symbols;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr table = section(i);
        if (table.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the index of the section that holds its names.
        const Elf64_Shdr names = section(table.sh_link);
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + table.sh_offset + at, sizeof sym);
            // Undefined symbols are imports from other libraries, and local ones cannot be linked
            // against. The empty entry at index 0 is undefined too, so it drops out here.
            if (sym.st_shndx != SHN_UNDEF && ELF64_ST_BIND(sym.st_info) != STB_LOCAL)
                symbols.push_back({reinterpret_cast<const char*>(file.data() + names.sh_offset + sym.st_name),
                                   ELF64_ST_TYPE(sym.st_info)});
        }
    }
    return symbols;
}

TEST(EffectModule, ExportsOnlyItsEntryPointAndLoadsThroughIt) {
    const Bytes file = fixture::ReadFile(LATTIFOLD_MODULE_PATH);
    ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
    const std::vector<DynamicSymbol> symbols = DefinedDynamicSymbols(file);
    // Stops the test unless there is exactly one symbol, as symbols[0] is read next.
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].name, "main");
    EXPECT_EQ(symbols[0].type, unsigned{STT_FUNC});

    // The host finds that `main`, in the module's own file.
    const auto module = Module::Load(LATTIFOLD_MODULE_PATH);
    EXPECT_EQ(module->registration().entryPoint, "main");
    Dl_info info{};
    // dladdr returns 0 on failure. It names the file that holds the address, which the symbol's
    // name could not settle, since the test program has a `main` as well.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(module->entryPoint()), &info), 0);
    // Both paths are resolved first, so a symbolic link or a relative path does not make the same
    // file look different.
    EXPECT_EQ(std::filesystem::canonical(info.dli_fname), std::filesystem::canonical(LATTIFOLD_MODULE_PATH));
}

TEST(EffectModule, AboutTextInEachHostLanguage) {
    // GlobalSetup loads the module's own tables through the string service;
    // About formats the version into the localized text, in the language's
    // code page (English too), shown as UTF-8.
    const std::pair<Language, const char*> cases[] = {
        {Language::English, "\n\n© 2026 Lattifold developers\n\nApply an n x m Coons warp to the image"},
        {Language::German, "Verzerrt ein Bild mit einem m x n-Array bikubischer Bézier-Coons-Patches."},
        {Language::French, "Déforme une image au moyen d'un tableau n x m de connexions bicubiques Bézier-Coons."},
        {Language::Japanese, "イメージにn x m Coonsワープを適用します。\n"},
    };
    // Loaded once and shared by the four sessions, so each language must take effect on a module
    // that is already in use.
    const auto module = Module::Load(LATTIFOLD_MODULE_PATH);
    for (const auto& [language, description] : cases) {
        SCOPED_TRACE(LanguageCode(language));
        HostSession session(module, language);
        HostInput input = session.MakeInput();
        HostOutput output{};
        // Command 1 has to succeed first, because it loads the string tables from which command 0
        // builds the text.
        ASSERT_EQ(session.Call(1, &input, &output), 0) << output.message;
        ASSERT_EQ(session.Call(0, &input, &output), 0);
        const std::string about = ShownText(output.message);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(about.rfind("Lattifold, v2.0\n\n", 0), 0u) << about;
        EXPECT_NE(about.find(description), std::string::npos) << about;
        EXPECT_EQ(about.find('\r'), std::string::npos);
        EXPECT_EQ(session.Call(3, &input, &output), 0);
    }
    SetHostLanguage(Language::English);
}

} // namespace
