// Ports: the pixel surfaces the drawing functions draw into, and the current
// port. Events are delivered one at a time, so one current port serves all.
#include <algorithm>
#include <cstring>

#include "minihost/core/port.h"
#include "minihost/core.h"

namespace {
HostPort* gCurrentPort = nullptr;
}

namespace corelib_detail {
HostPort* CurrentPort() { return gCurrentPort; }
} // namespace corelib_detail

namespace halvorsk {

GrafPtr NewPort(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) {
        return nullptr;
    }
    auto* port = new HostPort;
    port->width = width;
    port->height = height;
    port->rowBytes = width * 4;
    port->pixels.assign(static_cast<size_t>(port->rowBytes) * height, 0xFF);
    port->pen.size = {1, 1};
    port->pen.mode = 8;
    return port;
}

void DisposePort(GrafPtr port) {
    if (!port) {
        return;
    }
    if (gCurrentPort == port) {
        gCurrentPort = nullptr;
    }
    // A polygon still open belongs to its handle; KillPoly frees it.
    delete port;
}

void SetCurrentPort(GrafPtr port) { gCurrentPort = port; }
GrafPtr CurrentPort() { return gCurrentPort; }

int32_t PortWidth(GrafPtr port) { return port ? port->width : 0; }
int32_t PortHeight(GrafPtr port) { return port ? port->height : 0; }
int32_t PortRowBytes(GrafPtr port) { return port ? port->rowBytes : 0; }
uint8_t* PortPixels(GrafPtr port) { return port ? port->pixels.data() : nullptr; }

void RecordDrawing(GrafPtr port, std::vector<DrawnShape>* shapes) {
    if (port) {
        port->recording = shapes;
    }
}

void ClearPort(GrafPtr port) {
    if (port) {
        std::fill(port->pixels.begin(), port->pixels.end(), uint8_t{0xFF});
    }
}

} // namespace halvorsk
