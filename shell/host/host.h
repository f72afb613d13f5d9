/*
 * The host boundary: every record and service that passes between the effect
 * module and a compositing host. The module includes nothing else of a host;
 * a host implements what is declared here (our own lives in minihost/).
 *
 * Plain C so that any host, in any language with a C ABI, can drive the module.
 */
#ifndef LATTIFOLD_HOST_H
#define LATTIFOLD_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HostError; /* 0: success; any other value is passed on unchanged */

/* A handle refers to a movable block: its first word is the block's current
   address. Blocks stay put while the effect runs. */
typedef void** HostHandle;

/* Opaque per-instance token the host hands out; the effect only passes it back. */
typedef struct HostEffectOpaque* HostEffectRef;

typedef struct HostRatio {
    int32_t num;
    uint32_t den;
} HostRatio;

/* 16-bit QuickDraw-style geometry; rectangles exclude bottom and right. */
typedef struct HostPoint16 {
    int16_t v;
    int16_t h;
} HostPoint16;

typedef struct HostRect16 {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} HostRect16;

/* Points in 16.16 fixed point, as the coordinate callbacks take them. */
typedef struct HostFixedPoint {
    int32_t h;
    int32_t v;
} HostFixedPoint;

/* ---- Images ------------------------------------------------------------ */

enum {
    HostImageDeep = 1,  /* flags bit 0: 16 bits per channel (0..32768) */
    HostImageFloat = 2, /* flags bit 1: 32-bit float channels (0..1 nominal, any value kept); bit 0 is then clear */
    /* flags bit 2, with HostImageFloat only: the colour is premultiplied by alpha (OpenEXR's), colour under
       alpha 0 included. A host sets it on the output as on the layer; the module then draws premultiplied. */
    HostImagePremultiplied = 4
};

/* Four channels per pixel, alpha first, straight colour (premultiplied where
   HostImagePremultiplied says so). A host gives float
   images only to a module that set HostOutFlagFloatPixels at global set-up, so
   a module or a host that knows only 8 and 16 bits never meets one. */
typedef struct HostImage {
    int32_t flags;
    void* data;
    int32_t rowBytes;
    int32_t width;
    int32_t height;
} HostImage;

/* ---- Parameters -------------------------------------------------------- */

enum { HostParamKindLayer = 0, HostParamKindSlider = 1, HostParamKindArbitrary = 11 };

enum { HostNameLength = 32 };

typedef struct HostSliderDef {
    int32_t value; /* current value */
    char text1[HostNameLength];
    char text2[HostNameLength];
    int32_t validMin; /* first range */
    int32_t validMax;
    int32_t sliderMin; /* second range */
    int32_t sliderMax;
    int32_t defaultValue;
} HostSliderDef;

typedef struct HostArbitraryDef {
    int16_t id; /* the arbitrary-data kind the values belong to */
    int16_t reserved;
    uint32_t refcon; /* reference value, given back by the host unread */
    HostHandle defaultValue;
    HostHandle value; /* current value */
} HostArbitraryDef;

/* One parameter: its definition and, in the parameter array, its value.
   `identifier` is the first word; in the array the effect sets it to 1 to tell
   the host that the value has changed. */
typedef struct HostParam {
    int32_t identifier;
    int32_t kind;
    int32_t paramFlags;
    int32_t uiFlags;
    int16_t uiWidth;
    int16_t uiHeight;
    char name[HostNameLength];
    union {
        HostSliderDef slider;
        HostArbitraryDef arb;
        HostImage layer; /* position 0 */
    } u;
} HostParam;

/* The custom interface registration: a reserved word, the event selection,
   then nine words in three groups of three. */
typedef struct HostCustomUIRecord {
    int32_t reserved;
    int32_t events;
    int32_t groups[3][3];
} HostCustomUIRecord;

/* ---- Strings ----------------------------------------------------------- */

/* A module's string table as it carries it: key texts of the form
   "<key>=<English text>"; the closing entry has no key and values -1, -1, 0. */
typedef struct HostStringEntry {
    const char* key;
    int32_t value1;
    int32_t value2;
    int32_t value3;
} HostStringEntry;

typedef struct HostStringTableDescriptor {
    const char* group;
    int32_t count; /* entries, the closing one included */
    const HostStringEntry* entries;
} HostStringTableDescriptor;

/* ---- Services ---------------------------------------------------------- */

typedef HostError (*HostThreadCallback)(void* context, int32_t threadIndex, int32_t i, int32_t n);

typedef struct HostInterfaceServices {
    HostError (*ReadParamAtTime)(HostEffectRef effect, int32_t position, int32_t time, int32_t timeStep,
                                 uint32_t timeScale, HostParam* definition);
    HostError (*ReleaseParamRead)(HostEffectRef effect, HostParam* definition);
    HostError (*DeclareParam)(HostEffectRef effect, int32_t position, const HostParam* definition);
    HostError (*ShouldAbort)(HostEffectRef effect);
    HostError (*ShowProgress)(HostEffectRef effect, int32_t current, int32_t total);
    HostError (*RegisterInterface)(HostEffectRef effect, const HostCustomUIRecord* record);
    /* *table holds the module's descriptor on entry and the loaded table on success. */
    HostError (*LoadStrings)(void** table, int32_t resourceId);
    /* Zero-terminated UTF-8 text in the host's language, owned by the table. */
    const char* (*GetString)(void* table, int32_t index, int32_t unused1, int32_t unused2);
    HostError (*ReleaseStrings)(void** table);
} HostInterfaceServices;

typedef struct HostUtilityServices {
    HostHandle (*NewHandle)(uint32_t size); /* null when it cannot be allocated */
    void* (*LockHandle)(HostHandle handle);
    void (*UnlockHandle)(HostHandle handle);
    void (*DisposeHandle)(HostHandle handle);
    uint32_t (*GetHandleSize)(HostHandle handle);
    /* Formats `format` with int arguments ("%ld", "%d", "%1d", "%%") into buffer,
       never writing more than capacity bytes, the terminating zero included. */
    HostError (*FormatText)(char* buffer, int32_t capacity, const char* format, ...);
    HostError (*CopyText)(char* buffer, int32_t capacity, const char* text);
    /* count -1: the host chooses n. callback(context, thread, i, n) runs once for
       every i below n; all are done before it returns; thread 0 may call services;
       the first non-zero callback result is returned. */
    HostError (*IterateOnThreads)(int32_t count, void* context, HostThreadCallback callback);
} HostUtilityServices;

/* ---- Command records --------------------------------------------------- */

typedef struct HostInput {
    HostEffectRef effectReference;
    int32_t quality; /* 1: best */
    int32_t currentTime;
    int32_t timeStep;
    uint32_t timeScale;
    int32_t layerWidth; /* full-resolution pixels */
    int32_t layerHeight;
    HostRatio scaleX; /* render resolution */
    HostRatio scaleY;
    int32_t outputOriginX;
    int32_t outputOriginY;
    int32_t sourceOriginX; /* the layer image's margins, left and top */
    int32_t sourceOriginY;
    HostHandle globalData;
    const HostInterfaceServices* inter;
    const HostUtilityServices* utils;
} HostInput;

enum { HostMessageLength = 256 };

/* Output flag of global set-up: the module renders images flagged HostImageFloat. */
enum { HostOutFlagFloatPixels = 0x40000000 };

typedef struct HostOutput {
    uint32_t version;
    HostHandle globalData;
    int32_t paramCount;
    int32_t width; /* output image size asked for at frame setup */
    int32_t height;
    int16_t originV; /* output origin, vertical then horizontal */
    int16_t originH;
    uint32_t flags;
    char message[HostMessageLength];
} HostOutput;

/* ---- Arbitrary data ---------------------------------------------------- */

enum {
    ArbNew = 0,
    ArbDispose = 1,
    ArbCopy = 2,
    ArbFlatSize = 3,
    ArbFlatten = 4,
    ArbUnflatten = 5,
    ArbInterpolate = 6,
    ArbCompare = 7
};

/* The extra record of the arbitrary-data command. */
typedef struct ArbitraryRecord {
    int32_t selector;
    int16_t id; /* not read by the effect */
    int16_t reserved;
    uint32_t refcon; /* not read by the effect */
    union {
        struct {
            HostHandle* place;
        } newData;
        struct {
            HostHandle value;
        } dispose;
        struct {
            HostHandle source;
            HostHandle* place;
        } copy;
        struct {
            HostHandle value;
            uint32_t* size;
        } flatSize;
        struct {
            HostHandle value;
            uint32_t size;
            void* buffer;
        } flatten;
        struct {
            uint32_t size;
            const void* buffer;
            HostHandle* place;
        } unflatten;
        struct {
            HostHandle left;
            HostHandle right;
            double t;
            HostHandle* place;
        } interpolate;
        struct {
            HostHandle first;
            HostHandle second;
            int32_t* result;
        } compare;
    } u;
} ArbitraryRecord;

/* ---- Interface events -------------------------------------------------- */

enum { HostWindowComposition = 0, HostWindowLayer = 1, HostWindowEffectControls = 2 };

typedef struct HostContextRecord {
    int32_t windowKind;
    int32_t contextState; /* a word of the effect's */
} HostContextRecord;

typedef HostContextRecord** HostContextHandle;

typedef HostError (*HostLayerMapFunc)(void* callbackData, HostContextHandle context, int32_t time, uint32_t timeScale,
                                      HostFixedPoint* point);
typedef HostError (*HostWindowMapFunc)(void* callbackData, HostContextHandle context, HostFixedPoint* point);

enum { HostModifierCommand = 0x100, HostModifierShift = 0x200, HostModifierOption = 0x800 };

/* The extra record of the event command. */
typedef struct EventRecord {
    HostContextHandle context;
    int32_t kind; /* 0 new context, 2 mouse-down, 3 drag, 4 draw, 9 cursor */
    HostPoint16 mousePoint;
    uint32_t modifiers;
    int32_t continuation[4];
    uint8_t sendDrag;
    uint8_t lastDrag;
    int32_t cursor;
    int32_t paramIndex;
    int32_t area;
    HostRect16 frameRect;
    void* callbackData;
    HostLayerMapFunc LayerToComposition;
    HostLayerMapFunc CompositionToLayer;
    HostWindowMapFunc CompositionToWindow;
    HostWindowMapFunc WindowToComposition;
    uint32_t inFlags;
    uint32_t outFlags;
} EventRecord;

/* ---- The entry point --------------------------------------------------- */

/* The module's only export, named "main". The extra record is an EventRecord for
   the event command and an ArbitraryRecord for the arbitrary-data command. */
typedef HostError (*EffectEntryPoint)(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                                      HostImage* outputImage, void* extra);

#ifdef __cplusplus
}
#endif

#endif
