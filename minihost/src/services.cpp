/*
 * Builds the tables of C functions that modules call, and holds the state behind them: the host
 * language, the stop flag, the abort and progress hooks and each thread's current module. Calls
 * about an effect are passed to the EffectInterface found from its reference, with exceptions
 * turned into error codes. Abort and progress calls without an effect go to defaults that look at
 * the stop flag before asking a hook.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "minihost/core.h"
#include "minihost/services.h"
#include "strings_table.h"
#include "text_codepage.h"
#include "threads_pool.h"

namespace minihost {
namespace {

std::atomic<Language> gLanguage{Language::English};
// One pointer per thread, so a ModuleScope opened on one thread is not seen on another.
thread_local const Module* tModule = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
// Stays set until ClearStop is called, so each default abort or progress check in between reports
// a cancel.
std::atomic<bool> gStop{false};

// Guards both hooks, and is held only while one is copied or replaced, not while it runs.
std::mutex gHooksLock;
std::function<bool()> gAbortHook;
std::function<bool(int32_t, int32_t)> gProgressHook;

// ---- the table entries: C calls from the module; nothing may throw out ----

HostError ReadParamAtTime(HostEffectRef effect, int32_t position, int32_t time, int32_t timeStep, uint32_t timeScale,
                          HostParam* definition) {
    EffectInterface* e = EffectInterface::FromReference(effect);
    if (!e || !definition) return kHostErrParam;
    // Running out of memory gets its own code; anything else thrown becomes kHostErrException,
    // since an exception must not unwind through the module's C frames.
    try {
        return e->ReadParamAtTime(position, time, timeStep, timeScale, definition);
    } catch (const std::bad_alloc&) {
        return kHostErrMemory;
    } catch (...) {
        return kHostErrException;
    }
}

HostError ReleaseParamRead(HostEffectRef effect, HostParam* definition) {
    EffectInterface* e = EffectInterface::FromReference(effect);
    if (!e || !definition) return kHostErrParam;
    try {
        return e->ReleaseParamRead(definition);
    } catch (...) {
        return kHostErrException;
    }
}

HostError DeclareParam(HostEffectRef effect, int32_t position, const HostParam* definition) {
    EffectInterface* e = EffectInterface::FromReference(effect);
    if (!e || !definition) return kHostErrParam;
    try {
        return e->DeclareParam(position, definition);
    } catch (const std::bad_alloc&) {
        return kHostErrMemory;
    } catch (...) {
        return kHostErrException;
    }
}

HostError ShouldAbort(HostEffectRef effect) {
    try {
        EffectInterface* e = EffectInterface::FromReference(effect);
        // A reference that yields no effect is no error here, unlike in the parameter calls: the
        // host-wide default answers instead.
        return e ? e->ShouldAbort() : DefaultShouldAbort();
    } catch (...) {
        return kHostErrException;
    }
}

HostError ShowProgress(HostEffectRef effect, int32_t current, int32_t total) {
    try {
        EffectInterface* e = EffectInterface::FromReference(effect);
        return e ? e->ShowProgress(current, total) : DefaultShowProgress(current, total);
    } catch (...) {
        return kHostErrException;
    }
}

HostError RegisterInterface(HostEffectRef effect, const HostCustomUIRecord* record) {
    EffectInterface* e = EffectInterface::FromReference(effect);
    if (!e || !record) return kHostErrParam;
    try {
        return e->RegisterInterface(record);
    } catch (...) {
        return kHostErrException;
    }
}

HostInterfaceServices MakeInterfaceServices() {
    // The braces zero the table first, so an entry nobody assigns is null and not garbage.
    HostInterfaceServices s{};
    s.ReadParamAtTime = ReadParamAtTime;
    s.ReleaseParamRead = ReleaseParamRead;
    s.DeclareParam = DeclareParam;
    s.ShouldAbort = ShouldAbort;
    s.ShowProgress = ShowProgress;
    s.RegisterInterface = RegisterInterface;
    FillStringServices(s);
    return s;
}

HostUtilityServices MakeUtilityServices() {
    HostUtilityServices s{};
    s.NewHandle = halvorsk::NewHandle;
    s.LockHandle = halvorsk::LockHandle;
    s.UnlockHandle = halvorsk::UnlockHandle;
    s.DisposeHandle = halvorsk::DisposeHandle;
    s.GetHandleSize = halvorsk::GetHandleSize;
    s.FormatText = FormatText;
    s.CopyText = CopyText;
    s.IterateOnThreads = IterateOnThreads;
    return s;
}

} // namespace

// ---- language ----

std::optional<Language> ParseLanguage(std::string_view code) {
    // Wants the exact lowercase code: "DE" or "de_DE" gives no language.
    if (code == "en") return Language::English;
    if (code == "de") return Language::German;
    if (code == "fr") return Language::French;
    if (code == "ja") return Language::Japanese;
    return std::nullopt;
}

Language LanguageFromEnvironment() {
    const char* lang = std::getenv("LANG");
    if (!lang) return Language::English;
    // Two characters are enough: "de_DE.UTF-8" is cut to "de". "C" or an empty value matches
    // nothing and falls back to English.
    return ParseLanguage(std::string_view(lang).substr(0, 2)).value_or(Language::English);
}

std::string_view LanguageCode(Language language) {
    switch (language) {
    case Language::German: return "de";
    case Language::French: return "fr";
    case Language::Japanese: return "ja";
    // English leaves the switch to share the final return with values outside the enum.
    case Language::English: break;
    }
    return "en";
}

int32_t LanguageId(Language language) {
    switch (language) {
    case Language::German: return 1031;
    case Language::French: return 1036;
    case Language::Japanese: return 1041;
    case Language::English: break;
    }
    return 1033;
}

// Japanese text uses code page 932, and every other id gets 1252, including languages the host
// doesn't offer itself. ParsePipl relies on this for ids read from a record.
int32_t CodePageOf(int32_t languageId) { return languageId == 1041 ? 932 : 1252; }

void SetHostLanguage(Language language) {
    gLanguage.store(language);
    // The text code page kept by halvorsk must follow the language, so change the language through
    // this function and not by storing to gLanguage directly.
    halvorsk::SetTextCodePage(CodePageOf(LanguageId(language)));
}
Language HostLanguage() { return gLanguage.load(); }
int32_t HostCodePage() { return CodePageOf(LanguageId(HostLanguage())); }
std::string ShownText(std::string_view moduleText) { return CodePageToUtf8Shown(moduleText, HostCodePage()); }

// ---- tables and the current module ----

const HostInterfaceServices* InterfaceServices() {
    // Built on the first call, which C++ makes thread-safe for local statics. Later calls return
    // the same address, valid until the program exits.
    static const HostInterfaceServices services = MakeInterfaceServices();
    return &services;
}

const HostUtilityServices* UtilityServices() {
    static const HostUtilityServices services = MakeUtilityServices();
    return &services;
}

// The old module is saved before the new one replaces it, so scopes nest: opening B inside A and
// closing it brings A back. Each scope must end on the thread that opened it, in reverse order.
ModuleScope::ModuleScope(const Module* module) : previous_(tModule) { tModule = module; }
ModuleScope::~ModuleScope() { tModule = previous_; }
const Module* CurrentModule() { return tModule; }

// ---- abort and progress ----

HostError EffectInterface::ShouldAbort() { return DefaultShouldAbort(); }
HostError EffectInterface::ShowProgress(int32_t current, int32_t total) { return DefaultShowProgress(current, total); }

void SetAbortHook(std::function<bool()> hook) {
    // Passing an empty function removes the hook.
    std::lock_guard guard(gHooksLock);
    gAbortHook = std::move(hook);
}

void SetProgressHook(std::function<bool(int32_t, int32_t)> hook) {
    std::lock_guard guard(gHooksLock);
    gProgressHook = std::move(hook);
}

// Called from a signal handler, so it must stay a bare atomic store: taking gHooksLock here could
// deadlock if the signal interrupted its holder.
void RequestStop() noexcept { gStop.store(true); }
void ClearStop() noexcept { gStop.store(false); }
bool StopRequested() noexcept { return gStop.load(); }

HostError DefaultShouldAbort() {
    if (StopRequested()) return kHostErrCanceled;
    // The hook is copied under the lock and called after release, so it may itself call
    // SetAbortHook without deadlock. A hook just replaced can therefore still run once more on
    // another thread.
    std::function<bool()> hook;
    {
        std::lock_guard guard(gHooksLock);
        hook = gAbortHook;
    }
    // True from the hook means cancel; with no hook set, work goes on.
    return hook && hook() ? kHostErrCanceled : 0;
}

HostError DefaultShowProgress(int32_t current, int32_t total) {
    // A stop request cancels before the progress hook hears of this step.
    if (StopRequested()) return kHostErrCanceled;
    std::function<bool(int32_t, int32_t)> hook;
    {
        std::lock_guard guard(gHooksLock);
        hook = gProgressHook;
    }
    return hook && hook(current, total) ? kHostErrCanceled : 0;
}

} // namespace minihost
