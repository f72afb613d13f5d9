/*
 * How a module carries its resources (registration record, localized string
 * tables) so that a host can read them from the file without running any of
 * the module's code: an ELF section named ".hvrsrc" holding a small directory.
 *
 * Layout, all numbers little-endian:
 *   HostResourceDirectory, then `count` HostResourceEntry records, then data.
 *   Offsets are from the start of the section.
 */
#ifndef LATTIFOLD_RESOURCES_H
#define LATTIFOLD_RESOURCES_H

#include <stdint.h>

#define HOST_RESOURCE_SECTION ".hvrsrc"
#define HOST_RESOURCE_MAGIC "HVRS"

typedef struct HostResourceDirectory {
    char magic[4];    /* "HVRS" */
    uint32_t version; /* 1 */
    uint32_t count;
} HostResourceDirectory;

typedef struct HostResourceEntry {
    char type[4];     /* as read: "PIPL", "LSTR" */
    int32_t id;       /* 16000 for the registration record, 4127 for strings */
    int32_t language; /* Windows language identifier: 1033 English, 1031 German, ... */
    uint32_t offset;
    uint32_t size;
} HostResourceEntry;

#endif
