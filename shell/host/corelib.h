/*
 * The host's core library, a shared library of the host ("libhalvorsk") that
 * the module links against: lists, cubic Bezier curves, 2-D matrices, byte
 * order and QuickDraw-style drawing into the current port.
 */
#ifndef LATTIFOLD_CORELIB_H
#define LATTIFOLD_CORELIB_H

#include "host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lists ------------------------------------------------------------- */

/* A list is a handle whose block starts with this header; items follow it. */
typedef struct LIST_Header {
    int32_t count; /* items held; read directly by clients */
    int32_t itemSize;
    int32_t capacity;
    int32_t growBy;
    int32_t locks;
    int32_t reserved;
} LIST_Header;

typedef LIST_Header** LIST_Handle;

HostError LIST_New(int32_t flags, int32_t itemSize, int32_t initialCount, int32_t growBy, LIST_Handle* list);
HostError LIST_Insert(const void* item, int32_t index, LIST_Handle list); /* index -1 appends */
HostError LIST_GetItem(LIST_Handle list, int32_t index, void* buffer);
HostError LIST_GetAddress(LIST_Handle list, int32_t index, int32_t lock, void** pointer);
HostError LIST_Unlock(LIST_Handle list);
HostError LIST_Remove(int32_t index, LIST_Handle list, int32_t unused1, int32_t unused2);
HostError LIST_Dispose(LIST_Handle list, int32_t unused);

/* ---- Cubic Bezier curves ----------------------------------------------- */

typedef struct BEZ_Curve {
    int16_t dimension; /* 2 */
    double* points[4]; /* each points at `dimension` doubles */
} BEZ_Curve;

/* Flattening control: a signature, flags, the deepest split, the flatness in
   the curve's units and the parameter epsilon. */
/* The signature (0x0BADBEEF) by which the library knows a flattening block. */
enum { BEZ_FlatnessSignature = 195935983 };
typedef struct BEZ_FlatnessBlock {
    int32_t signature; /* BEZ_FlatnessSignature */
    int32_t flags;
    int32_t maxDepth;
    double flatness;
    double epsilon;
} BEZ_FlatnessBlock;

/* Decides whether a piece of curve may stand as a straight segment. */
typedef HostError (*BEZ_LinearTest)(const void* block, const BEZ_Curve* piece, int32_t* isLinear);

HostError BEZ_IsLinearFunc(const void* block, const BEZ_Curve* piece, int32_t* isLinear);
HostError BEZ_EvaluatePoint(const BEZ_Curve* curve, double t, double* point);
/* Appends a polyline (items of `dimension` doubles) from the first to the last
   control point to *list, split until `test` accepts every piece. */
HostError BEZ_EvaluateAdaptively(BEZ_LinearTest test, const void* block, int32_t unused1, int32_t unused2,
                                 const BEZ_Curve* curve, int32_t unused3, int32_t unused4, int32_t unused5,
                                 LIST_Handle* list);

/* ---- Matrices (nine doubles, row-major 3 x 3) -------------------------- */

HostError M_SetIdentityMatrix(double* matrix);
/* Rotates about (cx, cy); a positive angle turns +x toward +y. */
HostError M_RotateMatrix(double* matrix, double degrees, double cx, double cy);
HostError M_TransformFloatPoints(const double* matrix, int32_t count, double* points);

/* ---- Byte order -------------------------------------------------------- */

uint32_t U_LongSwap(uint32_t value);
uint16_t U_ShortSwap(uint16_t value);
void U_FpShortSwap(float* value);

/* ---- Drawing ----------------------------------------------------------- */

typedef struct HostPort* GrafPtr;
typedef struct HostPolygon** PolyHandle;

typedef struct PenState {
    HostPoint16 location;
    HostPoint16 size;
    int16_t mode; /* 8 copy, 10 XOR */
    int16_t reserved;
} PenState;

void GetPort(GrafPtr* port);
int16_t GetPortTextFont(GrafPtr port);
int16_t GetPortTextSize(GrafPtr port);
unsigned char* c2pstr(char* text); /* in place: C string to length-prefixed */
void GetFNum(const unsigned char* name, int16_t* number);
void TextFont(int16_t font);
void TextSize(int16_t size);
void EraseRect(const HostRect16* rect);
void MacInvertRect(const HostRect16* rect);
void MoveTo(int16_t h, int16_t v);
void MacLineTo(int16_t h, int16_t v);
void DrawString(const unsigned char* text); /* length-prefixed, baseline at the pen */
PolyHandle OpenPoly(void);
void ClosePoly(void);
void InvertPoly(PolyHandle poly);
void KillPoly(PolyHandle poly);
void GetPenState(PenState* state);
void SetPenState(const PenState* state);
/* Pen modes: copy paints the pen's colour; XOR inverts what the pen covers,
   so that drawing the same thing twice leaves the picture as it was. */
enum { PenModeCopy = 8, PenModeXor = 10 };
void PenMode(int16_t mode);
void PenSize(int16_t width, int16_t height);

#ifdef __cplusplus
}
#endif

#endif
