/*
 * The protocol of this effect as a host meets it: the command codes of
 * `main`, the module's result codes and output flags, the kinds and flags of
 * interface events, the positions of the parameter array, the layout of a
 * mesh value's stored form, the cursors, comparison results, output limit and
 * slider ranges, and the subdivision tolerance Quality sets. The module, our host, the command and the tests
 * all use these names; no code is spelled a second time anywhere.
 *
 * Plain C, like host.h.
 */
#ifndef LATTIFOLD_PROTOCOL_H
#define LATTIFOLD_PROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command code, the first argument of `main`. */
enum {
    CmdAbout = 0,
    CmdGlobalSetup = 1,
    CmdGlobalSetdown = 3,
    CmdParamsSetup = 4,
    CmdFrameSetup = 10,
    CmdRender = 11,
    CmdEvent = 15,
    CmdArbitraryData = 22
};

/* The module's own result codes; every other non-zero code is a host's, passed on unchanged. */
enum { ErrNone = 0, ErrCopyFailed = 3, ErrOutOfMemory = 4, ErrBadParameter = 516 };

/* Bits of HostOutput.flags. */
enum {
    FlagShowMessage = 0x100,    /* the message buffer holds a text for the user */
    FlagForceRerender = 0x20000 /* redraw the window: an edit step changed nothing or failed */
};

/* Positions of the parameter array: the layer, then the parameters in the order declared. */
enum { ParamLayer = 0, ParamRows = 1, ParamColumns = 2, ParamQuality = 3, ParamMesh = 4, ParamCount = 5 };

/* EventRecord.inFlags of a drag: the step is made without erasing or drawing anything. */
enum { InFlagDoNotDraw = 1 };

/* EventRecord.kind. */
enum { EventNewContext = 0, EventMouseDown = 2, EventDrag = 3, EventDraw = 4, EventCursor = 9 };

/* EventRecord.outFlags: the module handled the event. */
enum { EventHandled = 1 };

/* EventRecord.cursor, as the module answers a cursor event. */
enum {
    CursorDefault = 0,
    CursorGrab = 19,       /* over a point a mouse-down would grab */
    CursorHandleAlone = 20 /* over a handle a drag would move alone */
};

/* The result of comparing two mesh values (ArbitraryRecord's compare). */
enum { CompareEqual = 0, CompareNotEqual = 3 };

/* Neither side of an output the module sets up may exceed this. */
enum { MaxOutputSide = 30000 };

/* The ranges and defaults of the slider parameters the module declares. */
enum {
    RowsMin = 1,
    RowsMax = 31,
    RowsDefault = 7,
    ColumnsMin = 1,
    ColumnsMax = 31,
    ColumnsDefault = 7,
    QualityMin = 1,
    QualityMax = 10,
    QualityDefault = 8
};

/* EventRecord.area of a draw in the effect-controls window: the mesh parameter's information text. */
enum { AreaMeshInfo = 2 };

/* The stored form of a mesh value, all numbers big-endian: vertex rows and
   columns (signed 32-bit), the bounds top, left, bottom, right (signed 16-bit),
   the marker (unsigned 32-bit), then per vertex, row by row from the top, ten
   single-precision floats: point, up, right, down and left handle, x then y. */
enum { StoredMeshHeaderBytes = 20, StoredMeshVertexBytes = 40, StoredMeshMarker = 0x0D0D };

/* The subdivision tolerance, in output pixels, at which the module renders a
   layer of this full-resolution size at this Quality (held to its range 1..10,
   as beyond it subdivision would not end). Part of the effect's documented
   behaviour rather than a code: it is here so that the module computes it and a
   host reports it from one formula, without a host reaching into the module.
   Layers under 180 pixels a side get it from Quality alone; larger ones one
   pixel more at Quality 1 for every 120 pixels of their larger side, at most 4. */
static inline float QualityTolerance(int32_t layerWidth, int32_t layerHeight, int32_t quality) {
    const int32_t side = layerWidth > layerHeight ? layerWidth : layerHeight;
    const double q = quality < 1 ? 1 : quality > 10 ? 10 : quality;
    if (side < 180) return (float)(3.0 - q * 0.275);
    const double t = (double)(float)(side / 120);
    const double tolerance = t - ((t - 0.25) / 10) * q;
    return (float)(tolerance < 4.0 ? tolerance : 4.0);
}

#ifdef __cplusplus
}
#endif

#endif
