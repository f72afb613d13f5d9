/*
 * Calls the handle, list, Bezier, matrix and byte-order functions directly and compares their
 * results with values worked out here. The handle and list tests share a fixture that compares the
 * number of live handles before and after each test, while the Bezier tests also make lists but
 * dispose them without that check. Curve supplies both the record handed to the flattening and
 * evaluation calls and an independent evaluation of the same cubic to compare against. Injected
 * allocation failures count from the moment they are set, so each is set directly before the call
 * meant to fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "minihost/core.h"
#include "shell/host/corelib.h"

using namespace halvorsk;

namespace {

// Checks that every handle a test makes is disposed again.
class CoreTest : public ::testing::Test {
protected:
    // A difference is checked rather than zero, so handles that were alive before the test do not
    // count against it.
    void SetUp() override { before_ = LiveHandleCount(); }
    void TearDown() override {
        // FailNthAllocation has no scope object to end its plan, so a test that stops early could
        // otherwise leave one set for the next test.
        ClearAllocationFaults();
        EXPECT_EQ(LiveHandleCount(), before_) << "handles leaked";
    }

private:
    int64_t before_ = 0;
};

TEST_F(CoreTest, HandlesHoldTheirSizeAtAStableAlignedAddress) {
    // Size 0 must still give a real handle and a non-null block, so null can only mean failure.
    for (uint32_t size : {0u, 1u, 40u, 100000u}) {
        SCOPED_TRACE(size);
        HostHandle h = NewHandle(size);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(*h, nullptr);
        EXPECT_EQ(GetHandleSize(h), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(*h) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(LockHandle(h), *h);
        std::memset(*h, 0xAB, size); // the whole block is the caller's
        UnlockHandle(h);
        DisposeHandle(h);
    }
    EXPECT_EQ(LockHandle(nullptr), nullptr);
    EXPECT_EQ(GetHandleSize(nullptr), 0u);
    DisposeHandle(nullptr);
}

TEST_F(CoreTest, FaultInjectionFailsTheChosenAllocations) {
    // Whether each of five allocations in a row succeeds, under each plan.
    auto pattern = [] {
        std::vector<bool> ok;
        for (int i = 0; i < 5; ++i) {
            HostHandle h = NewHandle(8);
            ok.push_back(h != nullptr);
            // A failed allocation leaves h null here, and DisposeHandle accepts that.
            DisposeHandle(h);
        }
        return ok;
    };
    {
        // Once takes the 1-based number of the single allocation that fails: with 3, the third
        // fails and the fourth succeeds again.
        AllocationFaultScope scope(AllocationFaultScope::Once, 3);
        EXPECT_EQ(pattern(), (std::vector<bool>{true, true, false, true, true}));
    }
    {
        // Always takes the number of allocations that still succeed: with 2, the third and every
        // later one fail.
        AllocationFaultScope scope(AllocationFaultScope::Always, 2);
        EXPECT_EQ(pattern(), (std::vector<bool>{true, true, false, false, false}));
    }
    EXPECT_EQ(pattern(), (std::vector<bool>(5, true))); // the scope cleared its plan

    // A list's item storage counts too; a list that cannot get it is not made.
    LIST_Handle list = reinterpret_cast<LIST_Handle>(1);
    FailNthAllocation(2);
    EXPECT_EQ(LIST_New(0, 16, 32, 16, &list), kErrMemory);
    // The pointer was preset to 1, so null shows that LIST_New wrote it on the failure path.
    EXPECT_EQ(list, nullptr);
}

TEST_F(CoreTest, ListsInsertRemoveAndGrow) {
    LIST_Handle list = nullptr;
    ASSERT_EQ(LIST_New(0, sizeof(int32_t[3]), 2, 1, &list), 0);
    // All three words derive from v, for example 7 gives {7, -7, 70}, so an item copied partly or
    // to the wrong offset no longer matches its own first word.
    auto item = [](int32_t v) { return std::vector<int32_t>{v, -v, v * 10}; };
    auto values = [&] { // the first word of every item, through the copy-out call
        std::vector<int32_t> out;
        for (int32_t i = 0; i < (**list).count; ++i) {
            int32_t got[3];
            EXPECT_EQ(LIST_GetItem(list, i, got), 0);
            EXPECT_EQ(std::vector<int32_t>(got, got + 3), item(got[0]));
            out.push_back(got[0]);
        }
        return out;
    };
    // Index -1 appends.
    for (int32_t v = 1; v <= 50; ++v) // past the initial room, one item at a time
        ASSERT_EQ(LIST_Insert(item(v).data(), -1, list), 0);
    EXPECT_EQ((**list).count, 50);
    // From 1..50 the list becomes 100, 1, 2..50, then 100, 1, 200, 2..50. Removing index 1 leaves
    // 100, 200, 2..50, which is 51 items, so index 50 is the last and holds 50.
    ASSERT_EQ(LIST_Insert(item(100).data(), 0, list), 0);
    ASSERT_EQ(LIST_Insert(item(200).data(), 2, list), 0);
    ASSERT_EQ(LIST_Remove(1, list, 0, 0), 0);  // the item 1: later ones move down
    ASSERT_EQ(LIST_Remove(50, list, 0, 0), 0); // the last
    std::vector<int32_t> expected{100, 200};
    for (int32_t v = 2; v < 50; ++v)
        expected.push_back(v);
    EXPECT_EQ(values(), expected);

    // An item in place is writable; while its address is held the list does not move.
    void* at = nullptr;
    // Index 3 holds the item 3. The third argument, 1, asks for the list to be locked, which
    // LIST_Unlock below undoes.
    ASSERT_EQ(LIST_GetAddress(list, 3, 1, &at), 0);
    // All three words change together because values() checks each item against the pattern of its
    // first word.
    static_cast<int32_t*>(at)[0] = 7;
    static_cast<int32_t*>(at)[1] = -7;
    static_cast<int32_t*>(at)[2] = 70;
    HostError grow = 0;
    // Inserts may succeed while spare room lasts, so the loop runs until one needs growth and is
    // refused. The limit of 200 keeps it finite if none ever is.
    for (int i = 0; i < 200 && grow == 0; ++i)
        grow = LIST_Insert(item(1).data(), -1, list);
    EXPECT_EQ(grow, kErrLocked);
    ASSERT_EQ(LIST_Unlock(list), 0);
    EXPECT_EQ(LIST_Insert(item(1).data(), -1, list), 0);
    // The write made in place must survive the growth that the unlock allowed.
    EXPECT_EQ(values()[3], 7);

    int32_t buffer[3] = {};
    const int32_t count = (**list).count;
    for (int32_t bad : {-1, count})
        EXPECT_EQ(LIST_GetItem(list, bad, buffer), kErrParam) << bad;
    EXPECT_EQ(LIST_Insert(buffer, count + 1, list), kErrParam);
    EXPECT_EQ(LIST_Remove(count, list, 0, 0), kErrParam);
    EXPECT_EQ(LIST_GetAddress(list, count, 1, &at), kErrParam);
    // The earlier address is still in the variable before the refused call, so null shows that the
    // call cleared it.
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(LIST_Dispose(list, 0), 0);
    EXPECT_EQ(LIST_New(0, 0, 1, 1, &list), kErrParam);

    // A failed growth leaves the list as it was.
    ASSERT_EQ(LIST_New(0, 4, 1, 1, &list), 0);
    // Items are 4 bytes, so just the first word of buffer is used. This fills the initial room for
    // one item and forces the next insert to grow.
    ASSERT_EQ(LIST_Insert(buffer, -1, list), 0);
    FailNthAllocation(1);
    EXPECT_EQ(LIST_Insert(buffer, -1, list), kErrMemory);
    EXPECT_EQ((**list).count, 1);
    // The injected failure is used up, so the same insert now succeeds on the list that failed to
    // grow.
    EXPECT_EQ(LIST_Insert(buffer, -1, list), 0);
    LIST_Dispose(list, 0);
}

struct Curve {
    double p[4][2];
    // The record points into p and copies nothing, so the Curve must outlive it and stay where it
    // is.
    BEZ_Curve record() { return BEZ_Curve{2, {p[0], p[1], p[2], p[3]}}; }
    void At(double t, double out[2]) const {
        const double s = 1 - t;
        for (int d = 0; d < 2; ++d)
            out[d] = s * s * s * p[0][d] + 3 * s * s * t * p[1][d] + 3 * s * t * t * p[2][d] + t * t * t * p[3][d];
    }
};

// The flatness block the editing interface passes.
constexpr BEZ_FlatnessBlock kEffectBlock{BEZ_FlatnessSignature, 0, 10, 0.5, 0.001};

TEST(Bezier, EvaluatePointAtEndsAndInside) {
    Curve c{{{0, 0}, {10, 40}, {50, 40}, {60, 0}}};
    const BEZ_Curve record = c.record();
    for (double t : {0.0, 0.25, 0.5, 1.0}) {
        double got[2], want[2];
        ASSERT_EQ(BEZ_EvaluatePoint(&record, t, got), 0);
        c.At(t, want);
        // The two evaluations may round differently, so a few units in the last place are allowed.
        // The end points are checked exactly below.
        EXPECT_DOUBLE_EQ(got[0], want[0]) << t;
        EXPECT_DOUBLE_EQ(got[1], want[1]) << t;
    }
    double end[2];
    BEZ_EvaluatePoint(&record, 1.0, end);
    EXPECT_EQ(end[0], 60.0); // the end points exactly
    EXPECT_EQ(end[1], 0.0);
    EXPECT_EQ(BEZ_EvaluatePoint(nullptr, 0.5, end), kErrParam);
}

// Distance from q to the segment a-b.
double SegmentDistance(const double* q, const double* a, const double* b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    // Clamping keeps the nearest point on the segment: for q (40, 0) and a segment from (0, 0) to
    // (30, 0), 4/3 becomes 1 and the distance is 10. A segment of no length takes t = 0 instead of
    // dividing by zero, which the "a point" case needs.
    const double t = len2 > 0 ? std::clamp(((q[0] - a[0]) * dx + (q[1] - a[1]) * dy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(q[0] - a[0] - t * dx, q[1] - a[1] - t * dy);
}

TEST(Bezier, AdaptiveFlatteningStaysWithinTheFlatness) {
    struct Case {
        const char* what;
        Curve curve;
        // The loop's upper bound of 1025 is 2^10 + 1, the points of a curve split ten times
        // throughout.
        int32_t minPoints, maxPoints;
    };
    const Case cases[] = {
        {"straight", {{{0, 0}, {10, 10}, {20, 20}, {30, 30}}}, 2, 2},
        {"arch", {{{0, 0}, {0, 300}, {400, 300}, {400, 0}}}, 9, 200},
        {"loop", {{{0, 0}, {500, 500}, {-500, 500}, {0, 0}}}, 9, 1025},
        {"a point", {{{5, 5}, {5, 5}, {5, 5}, {5, 5}}}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are const and record() is not, so a copy is needed that lives as long as the
        // record.
        Curve curve = c.curve;
        const BEZ_Curve record = curve.record();
        LIST_Handle list = nullptr;
        // An item is 16 bytes, one point of two doubles.
        ASSERT_EQ(LIST_New(0, 16, 32, 16, &list), 0);
        const double before[2] = {-1, -1};
        ASSERT_EQ(LIST_Insert(before, -1, list), 0); // items already there stay
        ASSERT_EQ(BEZ_EvaluateAdaptively(BEZ_IsLinearFunc, &kEffectBlock, 0, 0, &record, 0, 0, 0, &list), 0);
        // The marker inserted first is not part of the polyline.
        const int32_t count = (**list).count - 1;
        EXPECT_GE(count, c.minPoints);
        EXPECT_LE(count, c.maxPoints);
        std::vector<double> points(static_cast<size_t>(2 * (count + 1)));
        for (int32_t i = 0; i <= count; ++i)
            LIST_GetItem(list, i, &points[static_cast<size_t>(2 * i)]);
        LIST_Dispose(list, 0);
        EXPECT_EQ(points[0], -1);
        // Skips the marker's two doubles, so line[0] is the curve's start.
        const double* line = points.data() + 2;
        EXPECT_EQ(line[0], curve.p[0][0]);
        EXPECT_EQ(line[1], curve.p[0][1]);
        EXPECT_EQ(line[2 * count - 2], curve.p[3][0]);
        EXPECT_EQ(line[2 * count - 1], curve.p[3][1]);
        // Every point of the curve lies within the flatness of the polyline.
        double worst = 0;
        for (int s = 0; s <= 2000; ++s) {
            double q[2];
            curve.At(s / 2000.0, q);
            double nearest = INFINITY;
            // A polyline of count points has count - 1 segments.
            for (int32_t i = 0; i + 1 < count; ++i)
                nearest = std::min(nearest, SegmentDistance(q, line + 2 * i, line + 2 * i + 2));
            worst = std::max(worst, nearest);
        }
        // The small addition absorbs rounding in the distance calculation.
        EXPECT_LE(worst, kEffectBlock.flatness + 1e-9);
    }
}

TEST(Bezier, AdaptiveFlatteningRefusesBadArgumentsAndPassesTestErrors) {
    Curve curve{{{0, 0}, {0, 300}, {400, 300}, {400, 0}}};
    const BEZ_Curve record = curve.record();
    LIST_Handle points = nullptr, wrongItems = nullptr;
    ASSERT_EQ(LIST_New(0, 16, 32, 16, &points), 0);
    // Items of 8 bytes cannot hold a point of two doubles, so this list must be refused.
    ASSERT_EQ(LIST_New(0, 8, 32, 16, &wrongItems), 0);
    BEZ_FlatnessBlock unsigned_ = kEffectBlock;
    unsigned_.signature = 0;
    EXPECT_EQ(BEZ_EvaluateAdaptively(BEZ_IsLinearFunc, &unsigned_, 0, 0, &record, 0, 0, 0, &points), kErrParam);
    EXPECT_EQ(BEZ_EvaluateAdaptively(BEZ_IsLinearFunc, &kEffectBlock, 0, 0, &record, 0, 0, 0, &wrongItems), kErrParam);
    BEZ_Curve missing = record;
    missing.points[2] = nullptr;
    EXPECT_EQ(BEZ_EvaluateAdaptively(BEZ_IsLinearFunc, &kEffectBlock, 0, 0, &missing, 0, 0, 0, &points), kErrParam);
    // The number is arbitrary; it must come back from the flattening unchanged.
    auto failing = [](const void*, const BEZ_Curve*, int32_t*) -> HostError { return 33; };
    EXPECT_EQ(BEZ_EvaluateAdaptively(failing, &kEffectBlock, 0, 0, &record, 0, 0, 0, &points), 33);
    // A test that never accepts a piece: the deepest split bounds the polyline.
    BEZ_FlatnessBlock deepest = kEffectBlock;
    deepest.epsilon = 0;
    auto never = [](const void*, const BEZ_Curve*, int32_t* linear) -> HostError {
        *linear = 0;
        return 0;
    };
    // A fresh list makes the count below measure this call alone, whatever the refused calls left
    // behind.
    LIST_Dispose(points, 0);
    ASSERT_EQ(LIST_New(0, 16, 32, 16, &points), 0);
    EXPECT_EQ(BEZ_EvaluateAdaptively(never, &deepest, 0, 0, &record, 0, 0, 0, &points), 0);
    // Splitting every piece to the full depth gives 2^maxDepth pieces with shared ends: depth 10
    // gives 1024 pieces and 1025 points.
    EXPECT_EQ((**points).count, (1 << deepest.maxDepth) + 1);
    LIST_Dispose(points, 0);
    LIST_Dispose(wrongItems, 0);
}

TEST(Matrix, RotationsAboutACentre) {
    struct Case {
        double degrees;
        double x, y;         // the point
        double wantX, wantY; // about the centre (10, 20)
    };
    // The sine and cosine of 45 degrees. Turning the offset (2, 0) by 45 gives (2r, 2r), and
    // turning (0, 1) by -135 gives (r, -r).
    const double r = std::sqrt(0.5);
    const Case cases[] = {
        {0, 11, 20, 11, 20},
        {90, 11, 20, 10, 21}, // +x turns toward +y
        {-90, 11, 20, 10, 19},
        {180, 11, 22, 9, 18},
        {450, 11, 20, 10, 21},
        {45, 12, 20, 10 + 2 * r, 20 + 2 * r},
        {-135, 10, 21, 10 + r, 20 - r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        double m[9];
        ASSERT_EQ(M_SetIdentityMatrix(m), 0);
        ASSERT_EQ(M_RotateMatrix(m, c.degrees, 10, 20), 0);
        // Two points packed as x, y pairs; the second is the centre itself.
        double points[4] = {c.x, c.y, 10, 20};
        M_TransformFloatPoints(m, 2, points);
        EXPECT_NEAR(points[0], c.wantX, 1e-12);
        EXPECT_NEAR(points[1], c.wantY, 1e-12);
        EXPECT_NEAR(points[2], 10, 1e-12); // the centre stays
        EXPECT_NEAR(points[3], 20, 1e-12);
        // The remainder is zero for 0, 180, 450 and the negative quarter turn too. The sine and
        // cosine of a rounded pi are not exact, so these angles are held to a stricter check than
        // the tolerance above.
        if (std::fmod(c.degrees, 90) == 0) { // quarter turns are exact
            EXPECT_EQ(points[0], c.wantX);
            EXPECT_EQ(points[1], c.wantY);
            EXPECT_EQ(points[2], 10.0);
            EXPECT_EQ(points[3], 20.0);
        }
    }
    double identity[9];
    M_SetIdentityMatrix(identity);
    double point[2] = {3.25, -7.5};
    M_TransformFloatPoints(identity, 1, point);
    EXPECT_EQ(point[0], 3.25);
    EXPECT_EQ(point[1], -7.5);
}

TEST(ByteOrder, SwapsReverseTheBytes) {
    EXPECT_EQ(U_LongSwap(0x11223344u), 0x44332211u);
    EXPECT_EQ(U_ShortSwap(0x1122), 0x2211);
    float f = 1.0f; // 0x3F800000
    U_FpShortSwap(&f);
    uint32_t bits;
    // Copying the bytes reads the bit pattern without converting the float's value.
    std::memcpy(&bits, &f, sizeof bits);
    EXPECT_EQ(bits, 0x0000803Fu);
    // Swapping twice must restore the original value.
    U_FpShortSwap(&f);
    EXPECT_EQ(f, 1.0f);
}

} // namespace
