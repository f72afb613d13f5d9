// JSON reading shared by mesh files and projects (inside the host only).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "minihost/mesh_json.h"

namespace minihost::detail {

// Parses JSON text. Numbers inside a "vertices" member are converted from
// their text straight to single precision (through double first could round
// twice and miss the float that was written). Throws MeshFormatError saying
// what is wrong and where ("line 3, column 14"), never quoting the text.
nlohmann::json ParseJson(std::string_view text);

// A mesh from parsed mesh JSON. Throws MeshFormatError.
MeshData MeshFromJson(const nlohmann::json& root);

} // namespace minihost::detail
