// The string service: a module's table in the host language. English comes
// from the key texts the module carries; other languages from its "LSTR"
// resources, read by the host and never trusted. Texts stay in the module's
// code page: it copies them into fixed-size fields of its records (a 32-byte
// parameter name), where UTF-8 would not fit; the host converts where it shows them.
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "minihost/module.h"
#include "minihost/services.h"
#include "strings_table.h"
#include "text_codepage.h"

namespace minihost {
namespace {

constexpr int32_t kMaxEntries = 4096;
constexpr std::string_view kLineBreak = "#{cr}";
constexpr std::string_view kWindowsPart = "{{*MSWindows*}}";

struct LoadedTable {
    std::vector<std::string> texts;
    const Module* module; // the module that loaded it, for LoadedStrings
};

// Tables handed out and not yet released: a release or look-up of anything
// else (such as the descriptor left in place after a failed load) does nothing.
std::mutex gTablesLock;
std::set<const LoadedTable*> gTables;

const LoadedTable* Live(const void* table) {
    std::lock_guard guard(gTablesLock);
    const auto* t = static_cast<const LoadedTable*>(table);
    return gTables.count(t) ? t : nullptr;
}

HostError LoadStrings(void** table, int32_t resourceId) {
    if (!table || !*table) return kHostErrParam;
    const auto* descriptor = static_cast<const HostStringTableDescriptor*>(*table);
    if (descriptor->count <= 0 || descriptor->count > kMaxEntries || !descriptor->entries) return kHostErrParam;
    try {
        std::vector<std::string> english;
        for (int32_t i = 0; i < descriptor->count && descriptor->entries[i].key; ++i)
            english.push_back(EnglishText(descriptor->entries[i].key));

        std::vector<std::string> texts = english;
        const Language language = HostLanguage();
        const Module* module = CurrentModule();
        if (language != Language::English && module) {
            const int32_t id = LanguageId(language);
            if (const Resource* r = module->FindResource("LSTR", resourceId, id)) {
                auto localized = ParseLocalizedStrings(r->data, CodePageOf(id));
                if (!localized) return kHostErrResource;
                // Strings the localized table lacks stay English.
                for (size_t i = 0; i < localized->size() && i < texts.size(); ++i)
                    texts[i] = std::move((*localized)[i]);
            }
        }
        for (std::string& text : texts)
            text = ApplyMarkup(text);

        auto* loaded = new LoadedTable{std::move(texts), module};
        std::lock_guard guard(gTablesLock);
        gTables.insert(loaded);
        *table = loaded;
        return 0;
    } catch (const std::bad_alloc&) {
        return kHostErrMemory;
    }
}

const char* GetString(void* table, int32_t index, int32_t, int32_t) {
    const LoadedTable* t = Live(table);
    if (!t || index < 0 || static_cast<size_t>(index) >= t->texts.size()) return "";
    return t->texts[static_cast<size_t>(index)].c_str();
}

HostError ReleaseStrings(void** table) {
    if (!table) return kHostErrParam;
    if (!*table) return 0;
    std::unique_lock guard(gTablesLock);
    auto* t = static_cast<LoadedTable*>(*table);
    if (!gTables.erase(t)) return kHostErrParam;
    guard.unlock();
    delete t;
    *table = nullptr;
    return 0;
}

} // namespace

std::optional<std::vector<std::string>> LoadedStrings(const Module* module) {
    std::lock_guard guard(gTablesLock);
    for (const LoadedTable* t : gTables)
        if (t->module == module) return t->texts;
    return std::nullopt;
}

std::string EnglishText(std::string_view key) {
    const size_t equals = key.find('=');
    return equals == std::string_view::npos ? std::string() : std::string(key.substr(equals + 1));
}

std::string ApplyMarkup(std::string_view text) {
    // The part before the separator is the one for platforms other than Windows.
    const size_t windows = text.find(kWindowsPart);
    if (windows != std::string_view::npos) text = text.substr(0, windows);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, kLineBreak.size(), kLineBreak) == 0) {
            out += '\n';
            i += kLineBreak.size();
        } else if (text[i] == '\r') {
            out += '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::optional<std::vector<std::string>> ParseLocalizedStrings(std::span<const uint8_t> bytes, int32_t codePage) {
    if (bytes.size() < 4) return std::nullopt;
    const uint32_t count = uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    // Each string takes at least its terminating zero.
    if (count > bytes.size() - 4) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(count);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != 0)
            ++end;
        if (end == bytes.size()) return std::nullopt; // no terminating zero
        const std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), end - at);
        if (!CodePageToUtf8(text, codePage)) return std::nullopt; // not text in the code page
        texts.emplace_back(text);
        at = end + 1;
    }
    return texts;
}

void FillStringServices(HostInterfaceServices& services) {
    services.LoadStrings = LoadStrings;
    services.GetString = GetString;
    services.ReleaseStrings = ReleaseStrings;
}

} // namespace minihost
