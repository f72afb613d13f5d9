// Host-only side of the core library (libhalvorsk): the memory handles behind
// the utility services, the ports windows draw into, and the test hooks for
// allocation faults and leaks.
// The module never sees this header; it reaches handles through the service
// table and lists through corelib.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host/corelib.h"
#include "shell/host/host.h"

namespace halvorsk {

// Codes the core library returns (Mac Toolbox values, as the host's own).
enum : HostError {
    kErrParam = -50,   // an argument out of range: bad index, null pointer, bad size
    kErrMemory = -108, // an allocation failed
    kErrLocked = -117, // a list cannot grow while an item address is held
};

// Handles: `*handle` is the block's address; blocks never move, so an address
// stays valid until the handle is disposed. A zero-size handle is valid and has
// a non-null address. Thread-safe.
HostHandle NewHandle(uint32_t size); // null when the allocation fails
void* LockHandle(HostHandle handle); // the block's address; null for null
void UnlockHandle(HostHandle handle);
void DisposeHandle(HostHandle handle);     // null is ignored
uint32_t GetHandleSize(HostHandle handle); // 0 for null

// Texts in a Windows code page (1252, 932), as modules write them.
// To UTF-8; nothing when the bytes are not valid in the code page.
std::optional<std::string> CodePageToUtf8(std::string_view bytes, int32_t codePage);
// The same for showing: a byte not valid in the code page shows as U+FFFD.
std::string CodePageToUtf8Shown(std::string_view bytes, int32_t codePage);
// The longest prefix of `bytes` at most `limit` long that ends between two
// characters of the code page (code page 932 has two-byte characters).
size_t CodePagePrefix(std::string_view bytes, size_t limit, int32_t codePage);
// The code page DrawString reads its text in; 1252 until set.
void SetTextCodePage(int32_t codePage);
int32_t TextCodePage();

// Ports: the pixel surfaces the drawing functions draw into (windows of the host).
// A white width x height port, or null for a size outside 1..32767.
GrafPtr NewPort(int32_t width, int32_t height);
void DisposePort(GrafPtr port);
// The port the drawing functions draw into; null draws nothing.
void SetCurrentPort(GrafPtr port);
GrafPtr CurrentPort();
int32_t PortWidth(GrafPtr port);
int32_t PortHeight(GrafPtr port);
int32_t PortRowBytes(GrafPtr port);
uint8_t* PortPixels(GrafPtr port);
void ClearPort(GrafPtr port); // white

// What a port keeps of the drawing while it records: each line, inverted
// rectangle and inverted polygon, in port pixels, in the order drawn. A host
// draws it again in its own colours, so that it shows where inversion would
// not (over mid-grey) and where two inversions cancel (a line on a line).
struct DrawnEdge {
    int32_t h0, v0, h1, v1;
};
struct DrawnShape {
    enum class Kind : uint8_t { Line, Rect, Polygon };
    Kind kind = Kind::Line;
    int32_t h0 = 0, v0 = 0, h1 = 0, v1 = 0; // a line's ends; a rectangle's left, top, right, bottom
    int16_t penWidth = 1, penHeight = 1;    // a line's pen
    std::vector<DrawnEdge> edges;           // a polygon's outline, closed
};
// While `shapes` is set, the lines, inverted rectangles and polygons drawn into
// `port` are appended to it and leave its pixels as they are (the pen still
// moves); null draws again. Text and erasing draw as ever.
void RecordDrawing(GrafPtr port, std::vector<DrawnShape>* shapes);
// Appends v x width + h for each pixel (h, v) of a width x height port that
// the shape covers as the port would draw it, each pixel once.
void ShapePixels(const DrawnShape& shape, int32_t width, int32_t height, std::vector<int32_t>& pixels);

// Handles (lists included) not yet disposed, for leak checks.
int64_t LiveHandleCount();

// Allocation fault injection, for tests. Every allocation of the library counts:
// handles, and the item storage of lists.
// The n-th allocation from now fails (n = 1: the next one), once.
void FailNthAllocation(uint32_t n);
// The next n allocations succeed, every one after them fails until cleared.
void FailAllocationsAfter(uint32_t n);
void ClearAllocationFaults();

// Sets a fault plan for its lifetime; clears it when it goes.
class AllocationFaultScope {
public:
    enum Mode { Once, Always };
    AllocationFaultScope(Mode mode, uint32_t n) {
        if (mode == Once)
            FailNthAllocation(n);
        else
            FailAllocationsAfter(n);
    }
    ~AllocationFaultScope() { ClearAllocationFaults(); }
    AllocationFaultScope(const AllocationFaultScope&) = delete;
    AllocationFaultScope& operator=(const AllocationFaultScope&) = delete;
};

} // namespace halvorsk
