// The host's service tables (the input record's and the utility services),
// the host language, the abort and progress hooks, the worker threads, and the
// per-effect interface the parameter services delegate to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host/host.h"

namespace minihost {

class Module;

// Codes the services return (Mac Toolbox values, as the host's own).
enum : HostError {
    kHostErrParam = -50,      // a bad argument: null pointer, bad index, unknown effect
    kHostErrMemory = -108,    // an allocation failed
    kHostErrCanceled = -128,  // the user asked to stop
    kHostErrResource = -192,  // a resource is missing or damaged
    kHostErrException = -199, // a worker callback threw
};

// ---- Host language -------------------------------------------------------

enum class Language { English, German, French, Japanese };

std::optional<Language> ParseLanguage(std::string_view code); // "en", "de", "fr", "ja"
// From LANG ("de_DE.UTF-8" -> German); English when unset or unknown.
Language LanguageFromEnvironment();
std::string_view LanguageCode(Language language);
int32_t LanguageId(Language language); // Windows identifiers: 1033, 1031, 1036, 1041
// The code page a language's resources use: 932 for Japanese, else 1252.
int32_t CodePageOf(int32_t languageId);

// The language the string service answers in; English until set. It sets
// the code page of the core library's text drawing too.
void SetHostLanguage(Language language);
Language HostLanguage();
// The code page of the host language: a module's texts (its strings, the
// names it declares, the messages it formats) are in it.
int32_t HostCodePage();
// A module's text as UTF-8, for showing; a byte not valid in the code page
// shows as U+FFFD.
std::string ShownText(std::string_view moduleText);

// ---- Service tables ------------------------------------------------------

const HostInterfaceServices* InterfaceServices();
const HostUtilityServices* UtilityServices();

// While it lives, the calling thread's current module is `module` (may be
// null): LoadStrings reads that module's "LSTR" resources. Nests.
class ModuleScope {
public:
    explicit ModuleScope(const Module* module);
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

private:
    const Module* previous_;
};
const Module* CurrentModule();

// The texts of a string table `module` loaded and has not released, in the
// language it was loaded in and as the module carries them (its code page),
// markup applied; nothing when it holds none.
std::optional<std::vector<std::string>> LoadedStrings(const Module* module);

// ---- Per-effect interface ------------------------------------------------

// What the services need of one effect instance. The parameter services find
// it from the HostEffectRef the module passes back (`reference()`).
class EffectInterface {
public:
    virtual ~EffectInterface() = default;

    virtual HostError ReadParamAtTime(int32_t position, int32_t time, int32_t timeStep, uint32_t timeScale,
                                      HostParam* definition) = 0;
    virtual HostError ReleaseParamRead(HostParam* definition) = 0;
    virtual HostError DeclareParam(int32_t position, const HostParam* definition) = 0;
    virtual HostError RegisterInterface(const HostCustomUIRecord* record) = 0;
    // Defaults: the process-wide hooks below. Non-zero: stop.
    virtual HostError ShouldAbort();
    virtual HostError ShowProgress(int32_t current, int32_t total);

    HostEffectRef reference() { return reinterpret_cast<HostEffectRef>(this); }
    static EffectInterface* FromReference(HostEffectRef effect) { return reinterpret_cast<EffectInterface*>(effect); }
};

// ---- Abort and progress --------------------------------------------------

// Hooks of the command; return true to stop. Empty by default (never stop).
void SetAbortHook(std::function<bool()> hook);
void SetProgressHook(std::function<bool(int32_t current, int32_t total)> hook);
// A stop request; safe to call from a signal handler. ShouldAbort and
// ShowProgress answer kHostErrCanceled while it stands.
void RequestStop() noexcept;
void ClearStop() noexcept;
bool StopRequested() noexcept;
// What ShouldAbort and ShowProgress answer without an effect: the stop flag, then the hooks.
HostError DefaultShouldAbort();
HostError DefaultShowProgress(int32_t current, int32_t total);

// ---- Worker threads ------------------------------------------------------

// Threads of IterateOnThreads, the calling thread included; n <= 0 means the
// hardware threads. Takes effect at the next call.
void SetThreadCount(int32_t n);
int32_t ThreadCount();

// While one lives, IterateOnThreads gives every iteration thread index 0, so
// that every worker reports to the host, not only the first; the services are
// then called from several threads at once. A render counts the module's work
// items this way. One at a time, made on the thread that calls IterateOnThreads.
class EveryWorkerReports {
public:
    EveryWorkerReports();
    ~EveryWorkerReports();
    EveryWorkerReports(const EveryWorkerReports&) = delete;
    EveryWorkerReports& operator=(const EveryWorkerReports&) = delete;
};

// ---- Text ----------------------------------------------------------------

// The FormatText and CopyText services, callable from host code.
HostError FormatText(char* buffer, int32_t capacity, const char* format, ...);
HostError CopyText(char* buffer, int32_t capacity, const char* text);

} // namespace minihost
