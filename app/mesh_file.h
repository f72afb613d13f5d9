// Mesh files: the mesh JSON of the product and the stored form (.lmesh), the
// exact bytes the effect flattens a mesh to. The forms themselves are the
// host's (minihost/mesh_json.h); this adds files and the command's errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "minihost/mesh_json.h"

using MeshFileData = minihost::MeshData;
using minihost::FloatText;
using minihost::kMaxMeshVertices;
using minihost::ToStoredForm;

// `name` names the source in errors.
MeshFileData FromStoredForm(const unsigned char* bytes, size_t size, const std::string& name);

// Mesh JSON; refuses NaN and infinity, which JSON cannot carry.
std::string ToMeshJson(const MeshFileData& mesh, const std::string& name);
MeshFileData FromMeshJson(std::string_view text, const std::string& name);

enum class MeshFormat { Json, Stored };
// From the extension (.json, .lmesh); anything else is an error naming path.
MeshFormat MeshFormatOf(const std::string& path);

MeshFileData ReadMeshFile(const std::string& path);
// `source` names where the mesh came from, in errors about its values.
void WriteMeshFile(const std::string& path, const MeshFileData& mesh, const std::string& source);
