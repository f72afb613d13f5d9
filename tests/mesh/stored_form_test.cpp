// The mesh parameter's values as the host handles them: the stored form, the
// comparison, copies, disposal, damaged stored forms and failing allocations.
#include <climits>
#include <cmath>
#include <functional>

#include "mesh_fixture.h"

using namespace fakehost;
using namespace meshtest;

using StoredForm = EffectTest;

// Follows mesh values through the requests a host makes of them: flatten, unflatten, compare, copy
// and dispose. Expected bytes are written out or built with the fixture's helpers, so the stored
// form is checked independently of the code that produces it. Bad input and failing allocations
// must return an error code, show a message, and leave neither a mesh in `place` nor a live handle
// behind. The tests dispose their own meshes, as no fixture here collects them.
TEST_F(StoredForm, TheDefaultMeshIn180Bytes) {
    HostHandle standard = nullptr;
    ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &standard), 0);
    const Bytes stored = Flatten(host, standard);
    DisposeMesh(&host.input, &host.output, standard);

    constexpr uint32_t O = 0, I = 0x3F800000, T = 0x3EAAAA9F, W = 0x3F2AAA9F; // 0, 1, 0.333333, 0.666666
    // A header of 20 bytes, then four vertices of ten 4-byte floats: 20 + 4 * 40 = 180. The
    // numbers are big-endian, so the counts end in their 2.
    Bytes expected = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0D};
    for (const uint32_t word : {O, O, O, O, T, O, O, T, O, O,  // vertex (0, 0)
                                I, O, I, O, I, O, I, T, W, O,  // (0, 1)
                                O, I, O, W, T, I, O, I, O, I,  // (1, 0)
                                I, I, I, W, I, I, I, I, W, I}) // (1, 1)
        PutBE32(expected, word);
    ASSERT_EQ(expected.size(), 180u);
    EXPECT_EQ(stored, expected);
    // Skips the header and four floats, 20 + 4 * 4 = 36, to reach the 0.333333 of the first
    // vertex, high byte first. Spelling out the bytes keeps this check independent of PutBE32.
    EXPECT_EQ((Bytes{stored.begin() + 36, stored.begin() + 40}), (Bytes{0x3E, 0xAA, 0xAA, 0x9F}));
}

TEST_F(StoredForm, FlattenAndUnflattenKeepEveryBit) {
    // Negative zero, NaNs with payloads, infinities, denormals and the largest finite value:
    // patterns that arithmetic or a conversion could alter, so the stored form has to move bits
    // and not numbers.
    const uint32_t specials[] = {0x80000000, 0x7FC12345, 0xFFC00001, 0x7F800001, 0x7F800000,
                                 0xFF800000, 0x00000001, 0x80000001, 0x7F7FFFFF, 0x3EAAAA9F};
    HostHandle mesh = MakeMesh(host.input, host.output, 2, 3, [&](int32_t r, int32_t c) {
        MeshVertex v;
        float* f = &v.point.x;
        // The shift binds tighter than the xor. Vertex (1, 2) has number 5, so its float 0 takes
        // specials[5] with 5 << 1 = 10 flipped into the low bits, while vertex (0, 0) uses the
        // table unchanged.
        for (int k = 0; k < 10; ++k) // every special value at every position, its low bits varied
            f[k] = Bits(specials[(k + r * 3 + c) % 10] ^ uint32_t(r * 3 + c) << 1);
        return v;
    });
    // Negative bounds, down to the lowest 16-bit value, show that the sign survives the round
    // trip.
    MeshOf(mesh)->bounds = {-3, 7, 300, -32768};
    MeshOf(mesh)->marker = 0xBEEF1234;

    const Bytes stored = Flatten(host, mesh);
    ASSERT_EQ(stored.size(), 20u + 6 * 40);
    HostHandle back = nullptr;
    ASSERT_EQ(Unflatten(host, stored, &back), 0);
    const DistortionMesh& a = *MeshOf(mesh);
    const DistortionMesh& b = *MeshOf(back);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(b.columns, 3);
    EXPECT_EQ(std::memcmp(&a.bounds, &b.bounds, sizeof a.bounds), 0);
    EXPECT_EQ(b.marker, 0xBEEF1234u);
    EXPECT_NE(b.vertices, a.vertices);
    // Compared as memory, because a NaN is unequal to itself as a float.
    EXPECT_EQ(std::memcmp(VerticesOf(&a), VerticesOf(&b), 6 * sizeof(MeshVertex)), 0);
    EXPECT_EQ(Flatten(host, back), stored);
    DisposeMesh(&host.input, &host.output, mesh);
    DisposeMesh(&host.input, &host.output, back);
}

TEST_F(StoredForm, EmptyAndVertexlessMeshesStoreOnlyTheHeader) {
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    EXPECT_EQ(Flatten(host, empty), StoredHeader(0, 0));
    // Counts without a vertex block promise vertices that are not there.
    MeshOf(empty)->rows = 3;
    MeshOf(empty)->columns = 4;
    // The header must say 0 x 0 and not 3 x 4, since Unflatten refuses counts whose vertices are
    // missing.
    EXPECT_EQ(Flatten(host, empty), StoredHeader(0, 0));
    DisposeMesh(&host.input, &host.output, empty);
}

TEST_F(StoredForm, DamagedStoredFormsAreRefused) {
    struct Case {
        const char* name;
        Bytes stored;
    };
    Bytes shortHeader = StoredHeader(0, 0);
    // Leaves 19 bytes, one less than a header.
    shortHeader.pop_back();
    // Sizes must not be worked out in 32 bits. 0x10000 * 0x10000 is 2^32 and wraps to 0, so a bare
    // header would seem complete; 107374183 * 40 wraps to 24, which the 40 bytes supplied would
    // cover. The 4097-row form has all its bytes, so only the limit on the grid can refuse it.
    const Case cases[] = {
        {"no bytes", {}},
        {"header cut short", shortHeader},
        {"negative rows", StoredHeader(uint32_t(-1), 2, 80)},
        {"negative columns", StoredHeader(2, uint32_t(-5), 80)},
        {"most negative counts", StoredHeader(0x80000000u, 0x80000000u)},
        {"counts whose product overflows", StoredHeader(INT32_MAX, INT32_MAX)},
        {"size that wraps to the header", StoredHeader(0x10000, 0x10000)},
        {"size that wraps to one vertex", StoredHeader(107374183, 1, 40)},
        {"one byte short", StoredHeader(2, 2, 159)},
        {"vertices missing", StoredHeader(3, 3)},
        {"beyond the host's limits", StoredHeader(4097, 2, 4097 * 2 * 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, so a leak is reported under the name of the case that caused
        // it.
        HandleLeakCheck leaks;
        host.ClearOutput();
        HostHandle place = reinterpret_cast<HostHandle>(&host); // not a handle: must be overwritten
        EXPECT_EQ(Unflatten(host, c.stored, &place), ErrBadParameter);
        EXPECT_EQ(place, nullptr) << "no half-filled mesh";
        EXPECT_EQ(host.output.flags, FlagShowMessage);
        EXPECT_EQ(host.Message(), "Bad parameter");
    }
    // The buffer may be larger than the stored form; the largest grid fits.
    Bytes padded = StoredHeader(2, 2, 160);
    padded.resize(400, 0xFF);
    // A count of 0 is valid even next to 5 columns: without vertices the header alone is complete.
    for (const Bytes& stored : {padded, StoredHeader(0, 0), StoredHeader(0, 5), StoredHeader(4096, 2, 4096 * 2 * 40)}) {
        HostHandle place = nullptr;
        host.ClearOutput();
        EXPECT_EQ(Unflatten(host, stored, &place), 0);
        // A form without vertices still gives a mesh record, not a null one.
        ASSERT_NE(MeshOf(place), nullptr);
        EXPECT_EQ(host.output.flags, 0u);
        DisposeMesh(&host.input, &host.output, place);
    }
}

TEST_F(StoredForm, CompareAsNumbersIgnoringBoundsAndMarker) {
    using Change = std::function<void(MeshVertex * first, MeshVertex * second, DistortionMesh & secondRecord)>;
    struct Case {
        const char* name;
        Change change;
        int32_t result;
    };
    // Both meshes start out identical and each case changes one thing. The comparison is by float
    // ==, so equal NaNs still differ, while -0 equals 0. There is no tolerance: near 5.5625 floats
    // lie about 4.8e-7 apart, so adding 1e-6 to the last float really changes it and must be
    // noticed.
    const Case cases[] = {
        {"same", [](MeshVertex*, MeshVertex*, DistortionMesh&) {}, CompareEqual},
        {"NaN on both sides",
         [](MeshVertex* a, MeshVertex* b, DistortionMesh&) { a[2].handleUp.x = b[2].handleUp.x = std::nanf(""); },
         CompareNotEqual},
        {"-0 and 0",
         [](MeshVertex* a, MeshVertex* b, DistortionMesh&) {
             a[0].point.x = 0.0f;
             b[0].point.x = -0.0f;
         },
         CompareEqual},
        {"bounds",
         [](MeshVertex*, MeshVertex*, DistortionMesh& m) {
             m.bounds = {1, 2, 3, 4};
         },
         CompareEqual},
        {"marker", [](MeshVertex*, MeshVertex*, DistortionMesh& m) { m.marker = 7; }, CompareEqual},
        {"last float", [](MeshVertex*, MeshVertex* b, DistortionMesh&) { b[5].handleLeft.y += 1e-6f; },
         CompareNotEqual},
        {"first y", [](MeshVertex*, MeshVertex* b, DistortionMesh&) { b[0].point.y = 0.5f; }, CompareNotEqual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so that no change carries over into the next.
        HostHandle first = DistinctMesh(host, 2, 3);
        HostHandle second = DistinctMesh(host, 2, 3);
        c.change(Vertices(first), Vertices(second), *MeshOf(second));
        host.ClearOutput();
        int32_t result = -1;
        EXPECT_EQ(Compare(host, first, second, &result), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host.output.flags, 0u);
        DisposeMesh(&host.input, &host.output, first);
        DisposeMesh(&host.input, &host.output, second);
    }
}

TEST_F(StoredForm, CompareOfOtherGridsAndOfMissingData) {
    HostHandle a = DistinctMesh(host, 2, 3), rowsDiffer = DistinctMesh(host, 3, 3),
               columnsDiffer = DistinctMesh(host, 2, 2);
    HostHandle empty = nullptr, vertexless = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    ASSERT_EQ(ArbNewMesh(host, &vertexless), 0);
    // Counts that match `a`, but no vertices behind them: the grid alone would look comparable.
    MeshOf(vertexless)->rows = 2;
    MeshOf(vertexless)->columns = 3;
    void* noBlock = nullptr;
    // A handle whose block pointer is null, unlike the null handle in the case before it.
    const HostHandle missing = &noBlock;
    struct Case {
        const char* name;
        HostHandle first, second;
        HostError code;
    };
    // Grids of different size are an ordinary answer with code 0, while missing data is an error,
    // even for a mesh compared with itself. Both report CompareNotEqual, so a caller that ignores
    // the code doesn't take the values for equal.
    const Case cases[] = {
        {"rows differ", a, rowsDiffer, 0},
        {"columns differ", columnsDiffer, a, 0},
        {"no handle", a, nullptr, ErrBadParameter},
        {"no block", missing, a, ErrBadParameter},
        {"no vertex data", a, vertexless, ErrBadParameter},
        {"two empty meshes", empty, empty, ErrBadParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearOutput();
        int32_t result = -1;
        EXPECT_EQ(Compare(host, c.first, c.second, &result), c.code);
        EXPECT_EQ(result, CompareNotEqual);
        EXPECT_EQ(host.output.flags, c.code ? uint32_t{FlagShowMessage} : 0u);
        EXPECT_EQ(host.Message(), c.code ? "Bad parameter" : "");
    }
    // `missing` is left out because it points to a local variable and was never allocated.
    for (HostHandle h : {a, rowsDiffer, columnsDiffer, empty, vertexless})
        DisposeMesh(&host.input, &host.output, h);
}

TEST_F(StoredForm, ACopySharesNothing) {
    HostHandle source = DistinctMesh(host, 3, 3);
    MeshOf(source)->bounds = {1, 2, 3, 4};
    MeshOf(source)->marker = 99;
    HostHandle copy = nullptr;
    ASSERT_EQ(ArbCopyMesh(host, source, &copy), 0);
    ASSERT_NE(copy, source);
    EXPECT_NE(MeshOf(copy)->vertices, MeshOf(source)->vertices);
    EXPECT_EQ(Flatten(host, copy), Flatten(host, source));
    // Writing to the source must not reach the copy, which would happen if they shared a vertex
    // block.
    Vertices(source)[4].point.x = 42;
    EXPECT_NE(Vertices(copy)[4].point.x, 42);
    // Taken before the source is freed and compared afterwards, to show that the copy doesn't
    // depend on the source's memory.
    const Bytes kept = Flatten(host, copy);
    DisposeMesh(&host.input, &host.output, source);
    EXPECT_EQ(Flatten(host, copy), kept);

    // Into a mesh that has vertices of its own: those are freed (the leak check sees it).
    HostHandle other = DistinctMesh(host, 2, 2);
    HostHandle from = copy;
    ASSERT_EQ(CopyMesh(&host.input, &host.output, &from, &other), 0);
    // The destination had a 2 x 2 grid and must now have all of the 3 x 3 one, counts included.
    EXPECT_EQ(Flatten(host, other), kept);
    DisposeMesh(&host.input, &host.output, other);

    // Nothing to copy from: the destination stays as it was.
    HostHandle nothing = nullptr;
    const Bytes before = Flatten(host, copy);
    // Returns 0 and not an error, so only the unchanged bytes show that nothing was done.
    EXPECT_EQ(CopyMesh(&host.input, &host.output, &nothing, &copy), 0);
    EXPECT_EQ(Flatten(host, copy), before);

    // A source without vertices gives a destination without them.
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    ASSERT_EQ(CopyMesh(&host.input, &host.output, &empty, &copy), 0);
    // `copy` held nine vertices until now; the old block must go and the counts must drop to 0
    // with it.
    EXPECT_EQ(MeshOf(copy)->vertices, nullptr);
    EXPECT_EQ(MeshOf(copy)->rows, 0);
    DisposeMesh(&host.input, &host.output, empty);
    DisposeMesh(&host.input, &host.output, copy);
}

TEST_F(StoredForm, DisposeFreesTheRecordAndItsVertices) {
    // The baseline is taken first, since handles from the fixture may already be live.
    const int64_t before = halvorsk::LiveHandleCount();
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    EXPECT_EQ(halvorsk::LiveHandleCount(), before + 1) << "an empty mesh is one handle";
    ArbitraryRecord r{};
    r.selector = ArbDispose;
    r.u.dispose.value = empty;
    EXPECT_EQ(Arb(host, r), 0);
    HostHandle full = DistinctMesh(host, 2, 2);
    // The record is used again with only the value changed, which works because disposal needs
    // nothing else from it.
    r.u.dispose.value = full;
    EXPECT_EQ(Arb(host, r), 0);
    // Disposing a null value counts as success.
    r.u.dispose.value = nullptr;
    EXPECT_EQ(Arb(host, r), 0);
    EXPECT_EQ(halvorsk::LiveHandleCount(), before);
}

TEST_F(StoredForm, OtherSelectorsLeaveTheRecordAlone) {
    for (const int32_t selector : {8, 9, 10, 1000, INT32_MAX, -1}) {
        SCOPED_TRACE(selector);
        ArbitraryRecord r;
        // A known filler shows any write to the record. The selector has to be set afterwards, or
        // it would be overwritten.
        std::memset(&r, 0xA5, sizeof r);
        r.selector = selector;
        ArbitraryRecord before;
        // Copied as raw memory, as an assignment need not carry over padding bytes that the memcmp
        // below looks at.
        std::memcpy(&before, &r, sizeof r);
        EXPECT_EQ(Arb(host, r), 0);
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    }
}

// Each allocation of an operation fails in turn: the operation reports it,
// returns its code, hands out nothing and leaves nothing behind.
TEST_F(StoredForm, EveryAllocationFailingInTurn) {
    // The operations below use these two as sources in round after round, so they are made before
    // any leak check opens and freed after the last one has closed.
    HostHandle source = DistinctMesh(host, 3, 3);
    HostHandle other = DistinctMesh(host, 2, 4);
    const Bytes stored = Flatten(host, source);
    // 3 x 3 and 2 x 4 give a 3 x 4 grid that neither mesh has, so both are resampled before the
    // blend. That is why interpolation has the longest list of codes.
    host.input.effectReference = nullptr; // interpolation on the larger grid
    struct Case {
        const char* name;
        std::function<HostError(HostHandle*)> run;
        // Entry n - 1 is the code expected when allocation n fails, so the length of the list is
        // the number of allocations the operation makes. Adding an allocation to an operation
        // means adding its code here.
        std::vector<HostError> codes; // by failing allocation
    };
    const Case cases[] = {
        {"new", [&](HostHandle* p) { return ArbNewMesh(host, p); }, {4}},
        {"copy", [&](HostHandle* p) { return ArbCopyMesh(host, source, p); }, {4, 3}},
        {"unflatten", [&](HostHandle* p) { return Unflatten(host, stored, p); }, {4, 4}},
        {"interpolate", [&](HostHandle* p) { return Interpolate(host, source, other, 0.5, p); }, {4, 4, 4, 4, 4, 4}},
        {"default mesh", [&](HostHandle* p) { return NewDefaultMesh(&host.input, &host.output, p); }, {4, 4}},
        {"empty mesh", [&](HostHandle* p) { return NewEmptyMesh(&host.input, &host.output, p); }, {4}},
        {"duplicate", [&](HostHandle* p) { return DuplicateMesh(&host.input, &host.output, source, p); }, {4, 3}},
        {"resample", [&](HostHandle* p) { return ResampleMesh(&host.input, &host.output, 5, 4, source, p); }, {4, 4}},
    };
    for (const Case& c : cases) {
        // Runs until the operation succeeds. For "copy" allocation 1 fails with 4 and allocation 2
        // with 3; in round 3 the fault is never reached, which proves that the list is complete.
        // An allocation too many would fail the check for 0.
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
            HandleLeakCheck leaks;
            host.ClearOutput();
            HostHandle place = nullptr;
            HostError result;
            {
                // The inner braces end the fault before anything is checked or disposed, so it can
                // only hit the operation itself.
                halvorsk::AllocationFaultScope fault(halvorsk::AllocationFaultScope::Once, n);
                result = c.run(&place);
            }
            if (n > c.codes.size()) {
                EXPECT_EQ(result, 0);
                ASSERT_NE(place, nullptr);
                // Freed inside the round, before its leak check closes.
                DisposeMesh(&host.input, &host.output, place);
                break;
            }
            EXPECT_EQ(result, c.codes[n - 1]);
            EXPECT_EQ(place, nullptr);
            EXPECT_EQ(host.output.flags, FlagShowMessage);
            EXPECT_EQ(host.Message(), "Allocation error");
        }
    }
    DisposeMesh(&host.input, &host.output, source);
    DisposeMesh(&host.input, &host.output, other);
}
