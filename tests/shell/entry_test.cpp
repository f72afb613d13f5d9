// The entry point: dispatch, global set-up and set-down, the about text and
// the string table the module hands its host.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fake_host.h"
#include "shell/host/corelib.h"
#include "ui/editing.h"

using namespace fakehost;

namespace {

// Records filled with a byte pattern, to show that nothing was written.
struct PatternRecords {
    HostInput input;
    HostOutput output;
    HostParam params[ParamCount];
    HostImage image;
    unsigned char extra[256];

    // The fill runs in the constructor body, after any member initializers, and covers padding as
    // well as fields, so every byte starts as 0xA5.
    PatternRecords() { std::memset(static_cast<void*>(this), 0xA5, sizeof *this); }
    // Compares the whole object byte by byte, padding included. A handler that happened to write
    // 0xA5 would go unnoticed, but any other value shows.
    bool Untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(this);
        for (size_t i = 0; i < sizeof *this; ++i)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
};

// Without a line break find_first_of gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

} // namespace

TEST(Dispatch, CodesWithoutAHandlerDoNothing) {
    // Between 0 and 24 the list leaves out 0, 1, 3, 4, 10, 11, 15 and 22, the eight codes that
    // have handlers. The rest are values past both ends of that range, including the extremes of
    // int32_t.
    std::vector<int32_t> codes = {2,  5,  6,  7,  8,  9,  12,  13,        14, 16,       17,
                                  18, 19, 20, 21, 23, 24, 100, INT32_MAX, -1, INT32_MIN};
    for (const int32_t code : codes) {
        SCOPED_TRACE(code);
        PatternRecords r;
        // Pointers inside the records hold the pattern too, so the dispatcher has to return before
        // it follows any of them.
        EXPECT_EQ(EffectMain(code, &r.input, &r.output, r.params, &r.image, r.extra), 0);
        EXPECT_TRUE(r.Untouched());
    }
}

// The calls build on one another: the parameter set-up declares the default mesh, the frame set-up
// sizes the output from the layer and that mesh, and the render fills a buffer of that size.
TEST_F(EffectTest, EachOfTheEightCodesReachesItsHandler) {
    host.input.layerWidth = 100;
    host.input.layerHeight = 80;
    // The layer has its size but no pixels yet; they are attached only before the render, so the
    // frame set-up has to manage with the dimensions.
    host.params[ParamLayer].u.layer = HostImage{0, nullptr, 0, 100, 80};

    ASSERT_EQ(host.Call(CmdAbout), 0);
    EXPECT_EQ(FirstLine(host.Message()), "Lattifold, v2.0");
    EXPECT_NE(host.Message().find("Apply an n x m Coons warp to the image"), std::string::npos);

    ASSERT_EQ(host.Call(CmdParamsSetup), 0);
    // The count is one more than the declared list because the layer has a slot in the parameters
    // without being declared. The size is asserted since declared[3] is read next.
    EXPECT_EQ(host.output.paramCount, 5);
    ASSERT_EQ(host.declared.size(), 4u);

    // The host's mesh parameter gets its own copy, so the declared default stays a separate
    // handle.
    ASSERT_EQ(DuplicateMesh(&host.input, &host.output, host.declared[3].u.arb.defaultValue, &host.mesh()), 0);
    ASSERT_EQ(host.Call(CmdFrameSetup), 0);
    EXPECT_EQ(host.output.width, 102);
    EXPECT_EQ(host.output.height, 82);

    // The output starts as 0xCD, so both the 255 and the 0 expected below must have been written
    // by the render. Rows are 100 * 4 = 400 bytes in the layer and 102 * 4 = 408 in the output.
    std::vector<uint8_t> layer(100 * 80 * 4, 255), out(102 * 82 * 4, 0xCD);
    host.params[ParamLayer].u.layer.data = layer.data();
    host.params[ParamLayer].u.layer.rowBytes = 400;
    HostImage image{0, out.data(), 102 * 4, 102, 82};
    ASSERT_EQ(host.Call(CmdRender, nullptr, &image), 0);
    EXPECT_EQ(out[0], 255);     // inside the layer: opaque
    EXPECT_EQ(out[101 * 4], 0); // the allowance column: cleared

    // The state starts at 77 so that the 0 expected after the event can only come from the
    // handler.
    HostContextRecord context{HostWindowComposition, 77};
    HostContextRecord* contextPointer = &context;
    EventRecord event{};
    event.context = &contextPointer;
    event.kind = 0; // a new context
    ASSERT_EQ(host.Call(CmdEvent, &event), 0);
    EXPECT_EQ(context.contextState, 0);

    HostHandle made = nullptr;
    ArbitraryRecord arb{};
    arb.selector = ArbNew;
    arb.u.newData.place = &made;
    ASSERT_EQ(host.Call(CmdArbitraryData, &arb), 0);
    ASSERT_NE(MeshOf(made), nullptr);
    EXPECT_EQ(MeshOf(made)->rows, 0);
    DisposeMesh(&host.input, &host.output, made);
}

TEST(GlobalSetup, FlagsVersionSharedHandleAndAClearedEditState) {
    // Declared before the host, so it is destroyed after it and outlives the host's own clean-up.
    HandleLeakCheck leaks;
    FakeHost host;
    // A mesh the editing state points at must not be released: it is not ours.
    HostHandle foreign = nullptr;
    ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &foreign), 0);
    // Leftover values, so that the cleared fields checked after the set-up are a real change.
    TheEditState().active = true;
    TheEditState().gridRows = 5;
    TheEditState().workingMesh = foreign;

    host.output.flags = 0x80000001u; // the host's own bits
    ASSERT_EQ(host.Call(CmdGlobalSetup), 0);
    // Set-up has to OR its flags in: 0x80000001 and 0x02008240 share no bits, so a plain
    // assignment would lose the host's two.
    EXPECT_EQ(host.output.flags, 0x80000001u | 0x02008240u | HostOutFlagFloatPixels);
    EXPECT_EQ(host.output.version, 0x00100000u);
    ASSERT_NE(host.output.globalData, nullptr);
    EXPECT_EQ(host.input.globalData, host.output.globalData);
    EXPECT_NE(static_cast<GlobalData*>(*host.output.globalData)->strings, nullptr);
    EXPECT_STREQ(GetEffectString(&host.input, StrRows), "Rows");
    EXPECT_EQ(host.loads, 1);

    const EditState& state = TheEditState();
    EXPECT_FALSE(state.active);
    EXPECT_EQ(state.gridRows, 0);
    EXPECT_EQ(state.workingMesh, nullptr);
    EXPECT_EQ(state.selection, nullptr);
    // The mesh is still readable, so set-up dropped its pointer without disposing of the handle;
    // the test does that itself.
    EXPECT_NE(MeshOf(foreign), nullptr);
    DisposeMesh(&host.input, &host.output, foreign);
    host.SetDown();
}

TEST(GlobalSetup, AFailedStringLoadPassesTheLoadersCode) {
    struct Case {
        HostError code;
        bool leavesTable; // the loader failed after loading a table
    };
    // The code must come back unchanged whether it is negative or positive, and with or without a
    // table left behind.
    for (const Case c : {Case{-192, false}, Case{-108, false}, Case{7, true}}) {
        SCOPED_TRACE(c.code);
        HandleLeakCheck leaks;
        FakeHost host;
        host.loadStringsError = c.code;
        host.loadStringsLeavesTable = c.leavesTable;
        EXPECT_EQ(host.Call(CmdGlobalSetup), c.code);
        // Exactly the error flag: a failed set-up must not announce the capability flags of a
        // successful one.
        EXPECT_EQ(host.output.flags, 0x100u);
        // This text is not an entry of the string table, so it can be shown when no table was
        // loaded.
        EXPECT_EQ(host.Message(), "Lattifold could not be initialized.");
        EXPECT_EQ(host.output.globalData, nullptr);
        EXPECT_EQ(host.input.globalData, nullptr);
        EXPECT_EQ(host.output.version, 0u);
        // Only a table the loader made is given back; our own descriptor is not the host's.
        EXPECT_EQ(host.releasedTables, c.leavesTable ? 1 : 0);
    }
}

TEST(GlobalSetup, NoMemoryForTheGlobalRecord) {
    HandleLeakCheck leaks;
    FakeHost host;
    // The fault is armed only once the strings are loaded, so the next allocation fails while a
    // table already exists. That is why one table must be released below.
    host.hook = [](std::string_view service) {
        if (service == "LoadStrings done") halvorsk::FailNthAllocation(1);
    };
    EXPECT_EQ(host.Call(CmdGlobalSetup), ErrOutOfMemory);
    halvorsk::ClearAllocationFaults();
    EXPECT_EQ(host.output.flags, 0x100u);
    EXPECT_EQ(host.Message(), "Lattifold could not be initialized.");
    EXPECT_EQ(host.output.globalData, nullptr);
    EXPECT_EQ(host.input.globalData, nullptr);
    EXPECT_EQ(host.releasedTables, 1);
}

TEST(GlobalSetdown, ReleasesTheTableTheRecordAndAnyEditingState) {
    for (const bool editing : {false, true}) {
        SCOPED_TRACE(editing ? "with editing state" : "without editing state");
        HandleLeakCheck leaks;
        FakeHost host;
        host.SetUp();
        if (editing) {
            // Here the editing state owns what it points at, unlike in the set-up test: nothing
            // below disposes of the mesh or the selection, so set-down has to.
            HostHandle standard = nullptr;
            ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &standard), 0);
            EditState& state = TheEditState();
            state.active = true;
            state.workingMesh = standard;
            ASSERT_EQ(LIST_New(0, sizeof(SelectedVertex), 0, 4, &state.selection), 0);
            const SelectedVertex selected{1, 1, false};
            ASSERT_EQ(LIST_Insert(&selected, -1, state.selection), 0);
        }
        // A fresh output record carrying only the global handle, so nothing else left from set-up
        // can influence set-down.
        host.output = HostOutput{};
        host.output.globalData = host.input.globalData;
        EXPECT_EQ(host.Call(CmdGlobalSetdown), 0);
        EXPECT_EQ(host.output.globalData, nullptr);
        EXPECT_EQ(host.input.globalData, nullptr);
        EXPECT_EQ(host.releasedTables, 1);
        EXPECT_EQ(TheEditState().workingMesh, nullptr);
        EXPECT_EQ(TheEditState().selection, nullptr);
        EXPECT_FALSE(TheEditState().active);
    }
}

TEST(Dispatch, NoExceptionLeavesMain) {
    for (const RaisedInService& c : ExceptionsOfServices()) {
        SCOPED_TRACE(c.name);
        HandleLeakCheck leaks;
        FakeHost host;
        host.SetUp();
        // The exception starts inside a host service, in the middle of the parameter set-up, and
        // must arrive here as a return code.
        host.hook = [&](std::string_view service) {
            if (service == "RegisterInterface") c.raise();
        };
        c.ExpectCode(host.Call(CmdParamsSetup));
        // Removed before the set-down, which should run without the raising hook.
        host.hook = nullptr;
        host.SetDown();
    }
}

TEST(StringTable, TheDescriptorTheModuleHandsToLoadStrings) {
    // Index 0 is null because the about text is matched in pieces after the loop.
    const char* const english[StrCount] = {nullptr,
                                           "Rows",
                                           "Columns",
                                           "Elasticity",
                                           "Stiff|Normal|Loose|Liquid",
                                           "Distortion Mesh",
                                           "Geneva{{*MSWindows*}}Arial",
                                           "9",
                                           "Rows: %1d  Columns: %1d",
                                           "Allocation error",
                                           "Bad parameter",
                                           "Quality"};
    EXPECT_STREQ(StringTableDescriptor.group, "FX");
    // Twelve strings and the closing entry. Asserted, since the loop and the closing check index
    // up to StrCount.
    ASSERT_EQ(StringTableDescriptor.count, 13);
    for (int i = 0; i < StrCount; ++i) {
        SCOPED_TRACE(i);
        const HostStringEntry& entry = StringTableDescriptor.entries[i];
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "$$$/HV/Lattifold/LStr/%02d=", i);
        const std::string key = entry.key;
        // rfind with position 0 can match only at the start, so this is a prefix test; for i = 3
        // the key must begin with "$$$/HV/Lattifold/LStr/03=".
        ASSERT_EQ(key.rfind(prefix, 0), 0u) << key;
        if (english[i]) {
            EXPECT_EQ(key.substr(std::strlen(prefix)), english[i]);
        }
        EXPECT_EQ(entry.value1, 0);
        EXPECT_EQ(entry.value2, 0);
        EXPECT_EQ(entry.value3, 0);
    }
    const std::string about = StringTableDescriptor.entries[StrAbout].key;
    // The version is still a format here; filled in, it gives the "Lattifold, v2.0" line that the
    // about command shows.
    EXPECT_NE(about.find("=Lattifold, v%ld.%ld#{cr}#{cr}"), std::string::npos);
    EXPECT_NE(about.find("#{cr}#{cr}Apply an n x m Coons warp to the image"), std::string::npos);
    const HostStringEntry& closing = StringTableDescriptor.entries[StrCount];
    EXPECT_EQ(closing.key, nullptr);
    EXPECT_EQ(closing.value1, -1);
    EXPECT_EQ(closing.value2, -1);
    EXPECT_EQ(closing.value3, 0);
}

TEST_F(EffectTest, ReportErrorShowsTheTablesStringWithTheFlag) {
    // A bit already set must survive: 0x4 with the error flag 0x100 gives 0x104.
    host.output.flags = 0x4;
    ReportError(&host.input, &host.output, StrAllocationError);
    EXPECT_EQ(host.output.flags, 0x104u);
    EXPECT_EQ(host.Message(), "Allocation error");
}
