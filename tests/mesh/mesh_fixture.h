// The arbitrary-data command as a host calls it, and meshes to feed it.
#pragma once

#include "tests/stored_mesh.h"

#include <bit>
#include <cstring>
#include <vector>

#include "shell/fake_host.h"

namespace meshtest {

using fakehost::FakeHost;
using Bytes = std::vector<uint8_t>;

// Sends arbitrary-data requests to the fake host, with one wrapper per request. Each wrapper
// zeroes a record, sets the selector, fills the union member that belongs to it and returns the
// host's code; handles come back through `place` and are the caller's to dispose. The remaining
// helpers build stored bytes and meshes with recognisable values as input for those requests.
inline HostError Arb(FakeHost& host, ArbitraryRecord& record) { return host.Call(CmdArbitraryData, &record); }

inline HostError ArbNewMesh(FakeHost& host, HostHandle* place) {
    ArbitraryRecord r{};
    r.selector = ArbNew;
    r.u.newData.place = place;
    return Arb(host, r);
}

inline HostError ArbCopyMesh(FakeHost& host, HostHandle source, HostHandle* place) {
    ArbitraryRecord r{};
    r.selector = ArbCopy;
    r.u.copy = {source, place};
    return Arb(host, r);
}

// ArbFlatSize, then ArbFlatten into a buffer of exactly that size.
inline Bytes Flatten(FakeHost& host, HostHandle mesh) {
    uint32_t size = 0;
    ArbitraryRecord r{};
    r.selector = ArbFlatSize;
    r.u.flatSize = {mesh, &size};
    EXPECT_EQ(Arb(host, r), 0);
    // The filler makes a byte that flattening leaves unwritten differ from an expected zero.
    Bytes out(size, 0xEE);
    // Clears what the size request left in the union before another member is used.
    r = ArbitraryRecord{};
    r.selector = ArbFlatten;
    r.u.flatten = {mesh, size, out.data()};
    EXPECT_EQ(Arb(host, r), 0);
    return out;
}

inline HostError Unflatten(FakeHost& host, const Bytes& stored, HostHandle* place) {
    ArbitraryRecord r{};
    r.selector = ArbUnflatten;
    r.u.unflatten = {static_cast<uint32_t>(stored.size()), stored.data(), place};
    return Arb(host, r);
}

inline HostError Interpolate(FakeHost& host, HostHandle left, HostHandle right, double t, HostHandle* place) {
    ArbitraryRecord r{};
    r.selector = ArbInterpolate;
    r.u.interpolate = {left, right, t, place};
    return Arb(host, r);
}

inline HostError Compare(FakeHost& host, HostHandle first, HostHandle second, int32_t* result) {
    ArbitraryRecord r{};
    r.selector = ArbCompare;
    r.u.compare = {first, second, result};
    return Arb(host, r);
}

using storedmesh::PutBE32;

// A stored-form header, followed by `vertexBytes` bytes of vertices.
inline Bytes StoredHeader(uint32_t rows, uint32_t columns, size_t vertexBytes = 0) {
    // The counts are unsigned so that a test can pass patterns such as 0x80000000, and
    // `vertexBytes` need not agree with them: damaged forms are built this way.
    Bytes out = storedmesh::Encode({static_cast<int32_t>(rows), static_cast<int32_t>(columns)}, {});
    out.insert(out.end(), vertexBytes, 0);
    return out;
}

// A mesh whose every float is distinct: vertex i's float k is i + k / 16.
inline HostHandle DistinctMesh(FakeHost& host, int32_t rows, int32_t columns) {
    return fakehost::MakeMesh(host.input, host.output, rows, columns, [&](int32_t r, int32_t c) {
        MeshVertex v;
        float* f = &v.point.x;
        // k / 16 is 9 / 16 at most, so neighbouring vertices cannot overlap: vertex (1, 2) of a 2
        // x 3 mesh has number 5 and holds 5 to 5.5625.
        for (int k = 0; k < 10; ++k)
            f[k] = static_cast<float>(r * columns + c) + static_cast<float>(k) / 16;
        return v;
    });
}

// Gives exact bit patterns, such as a NaN with a chosen payload, that a float literal cannot
// express.
inline float Bits(uint32_t bits) { return std::bit_cast<float>(bits); }

} // namespace meshtest
