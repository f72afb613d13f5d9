// The built-in scene of `lattifold demo` and `lattifold bench --size`: a test
// image that shows a distortion well and a distorted 7 x 7 mesh.
#pragma once

#include "mesh_file.h"
#include "minihost/image.h"

// Colour gradients, a fine grid, circles and blocks that read like lines of
// text; opaque.
minihost::Image MakeTestImage(int32_t width, int32_t height, minihost::Depth depth);

// A smooth swirl with a slight bulge about the centre, on cells x cells
// (vertices one more a side); the tangent handles follow the warp, so the
// cells' edges bend with it. `aspect` is the layer's width / height, which
// keeps the swirl round.
MeshFileData MakeSwirlMesh(int32_t cells, double aspect);
