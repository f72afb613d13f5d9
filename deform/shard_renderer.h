// Scan conversion of shards into the output raster with nearest-pixel
// texture mapping.
//
// Threads: the output is cut into bands of kRowBand rows. The workers of one
// pass take the bands of the patch one at a time from a shared counter and
// render every shard of the sorted list within the band they took. No pixel
// is written by two workers, every pixel still sees the shards in their
// sorted order, and the frame is byte-identical for any number of workers or
// any way the bands fall to them; a worker held up by the machine leaves its
// share to the others. Edge values are evaluated per row, not accumulated,
// so they do not depend on where the walk began.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "deform/progress.h"
#include "deform/raster.h"
#include "deform/shard.h"

namespace Deform {

constexpr int kRowBand = 8; // output rows a worker takes at a time
// Source rows below a span's that best quality's loop asks the processor
// for ahead: the spans of the rows that follow read there, and a span is too
// short for the processor to find the stream by itself. (Nearest asks for
// each span's own source once the band's spans are set up, before it draws.)
constexpr int kPrefetchRows = 4;

// The kernels the spans of four-channel pixels run on: the general one, four
// pixels at a time read and written as whole words (SSE2, every x86-64), and
// eight at a time (AVX2, where the processor has it). Best quality has all
// three; nearest runs its general loop on the first two. Every kernel gives
// the same bytes; the fastest the processor runs is chosen at start.
enum class TSpanKernel { Generic, Sse2, Avx2 };
// Forces a kernel for every renderer from now on; false, with nothing
// changed, when the processor cannot run it.
bool SetSpanKernel(TSpanKernel kernel);
TSpanKernel SpanKernel();
// Back to the one chosen at start.
void ResetSpanKernel();

// Pixel k of a span samples start + step * k, each position evaluated on
// its own rather than stepped from the one before: a chain of steps would
// make every pixel wait for the last, and the lanes of a vector kernel
// compute the very same products and sums.
inline float SpanPosition(float start, float step, int k) { return start + step * static_cast<float>(k); }
// Spans shorter than this run on the vector kernels, whose lanes' k is then
// exact as a float.
constexpr int kMaxVectorSpan = 1 << 24;

// Where a renderer's rows go: row y at rows + (y - top) * rowBytes, so that a
// band can be drawn into rows of its own and written out afterwards.
struct TRowTarget {
    uint8_t* rows;
    int32_t top;
    intptr_t rowBytes;
    // Pixel x of row y, four channels of T.
    template <class T> T* PixelAt(int x, int y) const {
        return reinterpret_cast<T*>(rows + static_cast<intptr_t>(y - top) * rowBytes +
                                    static_cast<intptr_t>(x) * 4 * static_cast<intptr_t>(sizeof(T)));
    }
};

// An edge walker: the current edge's values at the centre line of the current row.
struct TShardEdge {
    // vertexIndex := s.topIndex, then enters the edges that serve row y.
    // counter is the scan's own countdown of edges, shared by its two walkers.
    void Start(const TShard& s, int direction, int y, int32_t* counter);
    void EnterEdges(int y);
    // The current edge's values at the centre line of row y, evaluated from
    // its start rather than stepped, so that a worker starting further down
    // gets the very values of one that walked there.
    void MoveTo(int y) {
        const TShardVertex& start = shard->vertices[(vertexIndex - direction + 3) % 3];
        const float c = (static_cast<float>(y) + 0.5f) - start.y;
        position.x = start.x + step.x * c;
        position.sx = start.sx + step.sx * c;
        position.sy = start.sy + step.sy * c;
    }

    const TShard* shard;
    TShardVertex position; // x, sx, sy used
    TShardVertex step;     // per row
    int32_t vertexIndex;   // the vertex the current edge runs to
    int32_t endRow;        // first row no longer on the current edge
    int32_t direction;     // -1 or +1 through the vertex indices
    int32_t* edgesLeft;
};

struct TRowEnds;

// The two walkers of a shard's rows, started at its top row.
struct TRowWalk {
    explicit TRowWalk(const TShard& s) : edgesLeft(s.edgesLeft) {
        a.Start(s, -1, s.firstRow, &edgesLeft);
        b.Start(s, +1, s.firstRow, &edgesLeft);
    }
    TRowWalk(const TRowWalk&) = delete;

    // Moves both walkers to row y; false once the shard has no edge left there.
    bool To(int y) {
        // A walker enters edges only where its current one ends (the test
        // EnterEdges begins with, here without the call).
        if (y >= a.endRow) a.EnterEdges(y);
        if (y >= b.endRow) b.EnterEdges(y);
        if (edgesLeft <= 0 && (y >= a.endRow || y >= b.endRow)) return false;
        a.MoveTo(y);
        b.MoveTo(y);
        return true;
    }
    TShardEdge& Left() { return b.position.x >= a.position.x ? a : b; }
    TShardEdge& Right() { return b.position.x >= a.position.x ? b : a; }

    // Walks rows y, y + 1, ... up to lastRow into lanes n, n + 1, ... of
    // `ends` (their rows in rowOf) while lanes remain, y and n moving on;
    // false once the shard has no edge left. The rows before either walker's
    // edge ends share both edges and go four at a time in vector lanes, each
    // lane computing what To computes for its row. edges(from, to) is told
    // each run of lanes whose rows share the walkers' current edges.
    template <class F> bool Fill(int& y, int lastRow, TRowEnds& ends, int* rowOf, int& n, F&& edges);

    int32_t edgesLeft;
    TShardEdge a, b;

private:
    // Lanes n to n + 3 for rows y to y + 3, neither walker entering an edge.
    void FourRows(int y, TRowEnds& ends, int n) const;
};

// The ends of up to a band's rows, one lane each, and the spans they give:
// a row walk fills the ends, SpanExtents the rest.
struct TRowEnds {
    float lx[kRowBand], rx[kRowBand]; // the left and right edge's x
    float lsx[kRowBand], lsy[kRowBand], rsx[kRowBand], rsy[kRowBand];
    int32_t x0[kRowBand], x1[kRowBand];
    float psx[kRowBand], psy[kRowBand], dsx[kRowBand], dsy[kRowBand];
    int32_t drawn[kRowBand];   // all bits set where a span is drawn
    int32_t leftIsA[kRowBand]; // all bits set where walker a is the left edge

    // Lane n from the walk's edges at its current row.
    void Take(int n, TRowWalk& walk) {
        const TShardVertex &l = walk.Left().position, &r = walk.Right().position;
        lx[n] = l.x, lsx[n] = l.sx, lsy[n] = l.sy;
        rx[n] = r.x, rsx[n] = r.sx, rsy[n] = r.sy;
        leftIsA[n] = &walk.Left() == &walk.a ? -1 : 0;
    }
    // Lane n's start and step along its span.
    TShardVertex Start(int n) const { return {0.0f, 0.0f, psx[n], psy[n]}; }
    TShardVertex Step(int n) const { return {0.0f, 0.0f, dsx[n], dsy[n]}; }
};

template <class F> bool TRowWalk::Fill(int& y, int lastRow, TRowEnds& ends, int* rowOf, int& n, F&& edges) {
    while (n < kRowBand && y <= lastRow) {
        if (!To(y)) return false;
        const int from = n;
        ends.Take(n, *this);
        rowOf[n++] = y++;
        // Until an edge ends, To enters none and succeeds: it only moves.
        const int end = std::min(std::min(a.endRow, b.endRow), lastRow + 1);
        for (; n + 4 <= kRowBand && y + 4 <= end; n += 4, y += 4) {
            FourRows(y, ends, n);
            for (int k = 0; k < 4; ++k)
                rowOf[n + k] = y + k;
        }
        for (; n < kRowBand && y < end; ++y) {
            a.MoveTo(y);
            b.MoveTo(y);
            ends.Take(n, *this);
            rowOf[n++] = y;
        }
        edges(from, n);
    }
    return true;
}

// For the first `rows` lanes, what SetupSpanExtent gives for their ends
// (the same bytes, four rows at a time on x86-64).
void SpanExtents(const TRect& clip, TRowEnds& e, int rows);

// Edge values at the centre of `row`, and their steps per row (y untouched).
void SetupEdge(const TShardVertex& a, const TShardVertex& b, TShardVertex& position, TShardVertex& step, int row);
// Source position at the centre of `column` between a and b, and its step per column.
void SetupSpan(const TShardVertex& a, const TShardVertex& b, TShardVertex& position, TShardVertex& step, int column);

class TShardRenderer {
public:
    // Both rasters borrowed, of the same depth (the input's).
    TShardRenderer(TRaster* input, TRaster* output);
    // Virtual so that either renderer can be owned through this type.
    virtual ~TShardRenderer();

    // ---- virtual operations, in slot order (kept surface: the order is
    // fixed, and RenderRange and RenderAll are not the driver's path; see
    // docs/architecture.md) ----
    // Worker `worker` of `workers` draws every shard below end, within the
    // bands it takes (all of them when it is the only worker; with more the
    // pass must follow a Prepare). The two numbers choose no shards, only
    // the worker's progress share, items worker, worker + workers, ...: its
    // total is (end - worker) / workers, and for each item CheckAbort then
    // Step are called, spread over the bands as they are done; the first
    // non-zero result is returned at once.
    virtual int32_t RenderRange(TShardList& list, int worker, int end, TProgress* progress, int workers);
    // Prepare, then the whole list on the calling thread, Step after each shard.
    virtual int32_t RenderAll(TShardList& list, TProgress* progress);
    // Arrange, then resets the band counter of the next pass.
    virtual void Prepare(TShardList& list);
    virtual void RenderPixel(int x, int y, const TShardVertex& p, int level);
    // Spans write their pixels inline, not through RenderPixel: a renderer
    // that changes the pixels overrides RenderSpan as well.
    virtual void RenderSpan(int y, TShardEdge& left, TShardEdge& right);

    // One shard, all its rows.
    void RenderShard(const TShard& s);
    // What a list needs before it is rendered: the sort (and, at best
    // quality, fringes first). Lists of different patches may be arranged on
    // different threads at once.
    virtual void Arrange(TShardList& list) const;
    // The shard's rows whose centre lines it covers, within clip; false when none.
    bool RowsOf(const TShard& s, int& firstRow, int& lastRow) const;
    // The shard's rows from rowFrom to rowTo; the rasters must be renderable.
    // With `into`, only where DrawsRowsInto, the rows are drawn there instead
    // of the output (it must hold them).
    void RenderShardRows(const TShard& s, int rowFrom, int rowTo, const TRowTarget* into = nullptr);
    // This renderer draws its spans itself, four channels a pixel, and reads
    // the output only at the pixel it is about to write: it can draw into
    // rows other than the output's.
    bool CanRenderInto() const;
    // This renderer's rows are drawn by its own drawer, which can draw them
    // into rows other than the output's at this depth.
    bool DrawsRowsInto() const;
    // The rows from rowFrom to rowTo of the shards of runs[0], then of
    // runs[1], ... up to runCount, each run's items[order[0]],
    // items[order[1]], ... up to its count, in that order, into `into`
    // instead of the output (it must hold those rows), set up once for all
    // of them; only where CanRenderInto.
    struct TShardRun {
        const TShard* const* items;
        const int32_t* order;
        int32_t count;
    };
    void RenderShardRows(const TShardRun* runs, int32_t runCount, int rowFrom, int rowTo, const TRowTarget& into);
    // The rasters can be read and written at one depth.
    bool CanRender() const;

    TRaster* input;
    TRaster* output;
    TRect clip;    // output's pixel rectangle
    bool deep;     // 16-bit pixels
    bool floating; // 32-bit float pixels

protected:
    // The span's first and last column inside clip, with the source position
    // at the first column and its step; false when nothing is drawn.
    bool SetupSpanExtent(const TShardEdge& left, const TShardEdge& right, int& x0, int& x1, TShardVertex& p,
                         TShardVertex& d) const;
    // Resets the band counter of the next pass.
    void PrepareBands();

    // How a renderer draws a shard's rows firstRow to lastRow itself, its
    // spans straight from the walk (at its top row) rather than one call of
    // RenderSpan per row: no call through the table and no check of the
    // rasters per row. False, with the walk untouched, leaves the rows to
    // RenderSpan. The virtual operations are a fixed, declared table, so
    // this is a plain hook: a constructor installs it for its own class, and
    // it is used only while the object is of exactly that class, so that a
    // class derived further, which may override RenderSpan, is still drawn
    // through its own. Either way the same bytes come out. A drawer given
    // `into` draws four-channel rows there instead of the output's; it is
    // given one only at 8 bits unless intoAnyDepth.
    using TRowsDrawer = bool (*)(TShardRenderer& renderer, TRowWalk& walk, int firstRow, int lastRow,
                                 const TRowTarget* into);
    void DrawRowsAs(const std::type_info& type, TRowsDrawer drawer, bool intoAnyDepth) {
        rowsType = &type;
        rowsDrawer = drawer;
        rowsIntoAnyDepth = intoAnyDepth;
    }

private:
    // The shard's rows within both clip and rowFrom to rowTo; false when none.
    bool RowsWithin(const TShard& s, int rowFrom, int rowTo, int& firstRow, int& lastRow) const;

    const std::type_info* rowsType = nullptr;
    TRowsDrawer rowsDrawer = nullptr;
    bool rowsIntoAnyDepth = false;

protected:
    // The next band a worker of this pass takes; on a cache line of its own,
    // so that taking a band does not evict the fields every span reads.
    alignas(64) std::atomic<int32_t> nextBand{0};
    char pad[64 - sizeof(std::atomic<int32_t>)];
};

// A shard is rendered only when all its coordinates are finite and within kMaxCoordinate.
bool IsRenderable(const TShard& s);

} // namespace Deform
