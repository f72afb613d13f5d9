/*
 * Tests the services the host offers an effect: bounded text formatting and copying, calls passed
 * on to the effect behind a reference, cancelling, and the host language. FakeEffect notes what
 * reaches it through the interface services, and Guarded reveals writes beyond a stated capacity.
 * The host language, the hooks, the stop flag and the LANG variable outlive a single call, so the
 * tests that change them restore them before they end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "minihost/services.h"

using namespace minihost;

namespace {

// A buffer with guard bytes after `capacity`, to see any write past it.
struct Guarded {
    // Larger than the capacities passed with it, so that guard bytes always remain behind the
    // text.
    char bytes[64];
    explicit Guarded() { std::memset(bytes, '#', sizeof bytes); }
    // A capacity of 0 checks the whole buffer, which is how a refused call is shown to have
    // written nothing. The texts used with it must not contain '#', since such an overrun would go
    // unseen.
    bool GuardsIntact(int32_t capacity) const {
        for (size_t i = static_cast<size_t>(capacity); i < sizeof bytes; ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

TEST(FormatText, DirectivesAndLiterals) {
    struct Case {
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {"Lattifold, v%ld.%ld#{cr}", "Lattifold, v2.0#{cr}"},
        {"Rows: %1d  Columns: %1d", "Rows: 2  Columns: 0"},
        {"%d%%", "2%"},                 // "%%" takes no argument
        {"%x %s %5d %", "%x %s %5d %"}, // not ours: copied as they stand
        {"100%", "100%"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // Each format gets the same two int arguments, 2 and 0, and leaves unread those it has no
        // directive for. %ld has to print a plain int just as %d does.
        EXPECT_EQ(UtilityServices()->FormatText(buffer, sizeof buffer, c.format, 2, 0), 0) << c.format;
        EXPECT_STREQ(buffer, c.expected) << c.format;
    }
    char buffer[32];
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    UtilityServices()->FormatText(buffer, sizeof buffer, "%d|%ld", -2147483647 - 1, 7);
    EXPECT_STREQ(buffer, "-2147483648|7");
}

TEST(FormatText, NeverWritesPastCapacity) {
    struct Case {
        int32_t capacity;
        const char* format;
        const char* expected;
        Language language = Language::English; // texts are in its code page
    };
    const Case cases[] = {
        {1, "abc", ""},
        {4, "abcdef", "abc"},
        {4, "%d", "123"},
        {6, "ab%dcd", "ab123"},
        {3, "a\xC3\xA9", "a\xC3"},                                 // code page 1252: every byte is a character
        {4, "a\x8D\x73\x97\xF1", "a\x8D\x73", Language::Japanese}, // code page 932: a character is not split
        {3, "a\x8D\x73", "a", Language::Japanese},
    };
    for (const Case& c : cases) {
        // Set before formatting, because the code page decides where a text may be cut.
        SetHostLanguage(c.language);
        Guarded g;
        // One byte of the capacity goes to the terminator: 12345 in 4 bytes becomes "123". On code
        // page 932, 8D 73 is one character, so it fits whole in 4 bytes after "a", but in 3 bytes
        // it is dropped rather than halved.
        EXPECT_EQ(UtilityServices()->FormatText(g.bytes, c.capacity, c.format, 12345), 0);
        EXPECT_STREQ(g.bytes, c.expected) << c.format << " in " << c.capacity;
        EXPECT_TRUE(g.GuardsIntact(c.capacity)) << c.format << " in " << c.capacity;

        Guarded copy;
        EXPECT_EQ(UtilityServices()->CopyText(copy.bytes, c.capacity, c.format), 0);
        EXPECT_TRUE(copy.GuardsIntact(c.capacity)) << c.format;
        // The terminator must lie within the capacity. The '#' fill holds no zero byte, so strlen
        // would run on if it were missing.
        EXPECT_LT(std::strlen(copy.bytes), static_cast<size_t>(c.capacity));
    }
    // The checks above are EXPECT, not ASSERT, so this line is reached even after a failure and
    // later tests start in English.
    SetHostLanguage(Language::English);
    Guarded g;
    // With no room even for a terminator the call is refused, and the guard check below confirms
    // that the buffer stays untouched.
    EXPECT_EQ(UtilityServices()->FormatText(g.bytes, 0, "abc"), kHostErrParam);
    EXPECT_EQ(UtilityServices()->FormatText(nullptr, 10, "abc"), kHostErrParam);
    EXPECT_EQ(UtilityServices()->CopyText(g.bytes, -1, "abc"), kHostErrParam);
    EXPECT_TRUE(g.GuardsIntact(0));
    // A null text is an error, yet the destination still becomes an empty string; it held '#'
    // before, so the terminator comes from this call.
    EXPECT_EQ(UtilityServices()->CopyText(g.bytes, 8, nullptr), kHostErrParam);
    EXPECT_STREQ(g.bytes, "");
}

// Records what the services pass on.
class FakeEffect : public EffectInterface {
public:
    HostError ReadParamAtTime(int32_t position, int32_t time, int32_t, uint32_t, HostParam* definition) override {
        // Position 99 is the trigger for the exception case.
        if (position == 99) throw std::runtime_error("no such parameter");
        // Packs both arguments into one number, so that swapped ones show: position 3 at time 12
        // gives 3012, the reverse 12003.
        definition->u.slider.value = position * 1000 + time;
        return 0;
    }
    HostError ReleaseParamRead(HostParam*) override {
        ++released;
        return 0;
    }
    HostError DeclareParam(int32_t position, const HostParam* definition) override {
        declaredPosition = position;
        declaredName = definition->name;
        return 0;
    }
    HostError RegisterInterface(const HostCustomUIRecord* record) override {
        events = record->events;
        // A distinctive nonzero result, to show that the service returns the effect's own code
        // unchanged.
        return 7;
    }
    int released = 0;
    int32_t declaredPosition = 0;
    std::string declaredName;
    int32_t events = 0;
};

TEST(EffectServices, DelegateToTheEffectOfTheReference) {
    FakeEffect effect;
    const HostInterfaceServices* s = InterfaceServices();
    HostParam param{};
    EXPECT_EQ(s->ReadParamAtTime(effect.reference(), 3, 12, 1, 24, &param), 0);
    EXPECT_EQ(param.u.slider.value, 3012);
    // The exception must not leave the service; the caller gets an error code instead.
    EXPECT_EQ(s->ReadParamAtTime(effect.reference(), 99, 0, 1, 24, &param), kHostErrException);
    EXPECT_EQ(s->ReleaseParamRead(effect.reference(), &param), 0);
    EXPECT_EQ(effect.released, 1);
    std::strcpy(param.name, "Rows");
    EXPECT_EQ(s->DeclareParam(effect.reference(), -1, &param), 0);
    EXPECT_EQ(effect.declaredPosition, -1);
    EXPECT_EQ(effect.declaredName, "Rows");
    HostCustomUIRecord ui{0, 5, {}};
    EXPECT_EQ(s->RegisterInterface(effect.reference(), &ui), 7);
    EXPECT_EQ(effect.events, 5);

    // Null references and definitions must be refused before they are passed on: FakeEffect reads
    // the definition without a check.
    EXPECT_EQ(s->ReadParamAtTime(nullptr, 1, 0, 1, 24, &param), kHostErrParam);
    EXPECT_EQ(s->DeclareParam(effect.reference(), -1, nullptr), kHostErrParam);
    EXPECT_EQ(s->RegisterInterface(nullptr, &ui), kHostErrParam);
}

TEST(EffectServices, AbortAndProgressHooksAndTheStopFlag) {
    const HostInterfaceServices* s = InterfaceServices();
    FakeEffect effect;
    // Abort and progress need no effect, so a null reference has to behave like a real one.
    for (HostEffectRef ref : {HostEffectRef{nullptr}, effect.reference()}) {
        EXPECT_EQ(s->ShouldAbort(ref), 0);
        EXPECT_EQ(s->ShowProgress(ref, 1, 2), 0);

        int32_t seenCurrent = -1, seenTotal = -1;
        bool stop = false;
        // Both hooks capture locals of this loop pass by reference, so they have to be cleared
        // before the pass ends or they would refer to dead variables.
        SetAbortHook([&] { return stop; });
        SetProgressHook([&](int32_t current, int32_t total) {
            seenCurrent = current;
            seenTotal = total;
            return stop;
        });
        EXPECT_EQ(s->ShouldAbort(ref), 0);
        EXPECT_EQ(s->ShowProgress(ref, 3, 9), 0);
        EXPECT_EQ(seenCurrent, 3);
        EXPECT_EQ(seenTotal, 9);
        stop = true;
        EXPECT_EQ(s->ShouldAbort(ref), kHostErrCanceled);
        EXPECT_EQ(s->ShowProgress(ref, 4, 9), kHostErrCanceled);
        SetAbortHook(nullptr);
        SetProgressHook(nullptr);

        // With the hooks gone, the flag alone cancels both services, and it stays set across calls
        // until ClearStop.
        RequestStop();
        EXPECT_TRUE(StopRequested());
        EXPECT_EQ(s->ShouldAbort(ref), kHostErrCanceled);
        EXPECT_EQ(s->ShowProgress(ref, 1, 2), kHostErrCanceled);
        ClearStop();
        EXPECT_EQ(s->ShouldAbort(ref), 0);
    }
}

TEST(HostLanguage, CodesIdentifiersAndEnvironment) {
    struct Case {
        const char* code;
        Language language;
        int32_t id;
        int32_t codePage;
    };
    const Case cases[] = {{"en", Language::English, 1033, 1252},
                          {"de", Language::German, 1031, 1252},
                          {"fr", Language::French, 1036, 1252},
                          {"ja", Language::Japanese, 1041, 932}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParseLanguage(c.code), c.language);
        EXPECT_EQ(LanguageCode(c.language), c.code);
        EXPECT_EQ(LanguageId(c.language), c.id);
        EXPECT_EQ(CodePageOf(c.id), c.codePage);
    }
    // An unknown code yields no language here, whereas the environment lookup below falls back to
    // English for "C".
    EXPECT_FALSE(ParseLanguage("es"));
    const char* saved = std::getenv("LANG");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(LanguageFromEnvironment(), Language::Japanese);
    setenv("LANG", "C", 1);
    EXPECT_EQ(LanguageFromEnvironment(), Language::English);
    // An unset LANG differs from an empty one, so it is removed again instead of being set to "".
    if (saved)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
}

} // namespace
