// The page's files, compiled into the command (see embed.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lattifold::editor {

struct Asset {
    const char* path; // "/index.html"
    const char* mime;
    const unsigned char* data;
    size_t size;
};

std::span<const Asset> Assets();

// The asset served at a request path ("/" is the page); null for any other path.
inline const Asset* FindAsset(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const Asset& asset : Assets()) {
        if (path == asset.path) return &asset;
    }
    return nullptr;
}

} // namespace lattifold::editor
