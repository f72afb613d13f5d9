// Drawing the mesh over the image and the information text. Everything in the
// composition window is inverted or XOR-drawn, so drawing it again removes it.
#include <cstdlib>

#include "shell/report.h"
#include "ui/editing.h"

namespace {

// How the mesh's edge curves, in window pixels, become polylines: a piece is
// drawn straight once both its inner control points lie within half a window
// pixel of its chord (so the line is off the curve by less than a pixel),
// after at most 10 halvings and never on a piece narrower than 0.001 of the
// curve's parameter (no flag set).
const BEZ_FlatnessBlock kEdgeFlatness{BEZ_FlatnessSignature, 0, 10, 0.5, 0.001};

// The edge from point ka of vertex (ra, ca) through point kb of (ra, ca) and
// point kc of (rb, cb) to the point of (rb, cb).
HostError DrawEdge(const EditContext& ctx, const MeshVertex* vertices, int32_t columns, int32_t ra, int32_t ca,
                   int32_t handleA, int32_t rb, int32_t cb, int32_t handleB) {
    // A cubic Bezier's four control points in order: the start vertex, its handle, the far
    // vertex's handle, the far vertex. They are mapped to window pixels first, so flatness is
    // judged at the size seen on screen.
    const WindowPoint w[4] = {
        MeshPointToWindow(ctx, vertices, ra, ca, columns, PointVertex),
        MeshPointToWindow(ctx, vertices, ra, ca, columns, handleA),
        MeshPointToWindow(ctx, vertices, rb, cb, columns, handleB),
        MeshPointToWindow(ctx, vertices, rb, cb, columns, PointVertex),
    };
    double points[4][2];
    // The curve holds pointers to the rows of points, not copies, so that array has to live until
    // DrawCurve returns.
    BEZ_Curve curve{2, {}};
    for (int i = 0; i < 4; ++i) {
        points[i][0] = w[i].h;
        points[i][1] = w[i].v;
        curve.points[i] = points[i];
    }
    return DrawCurve(curve);
}

} // namespace

HostError HandleDraw(const EditContext& ctx) {
    HostError result = 0;
    {
        const PenFrame pen;
        result = DrawMesh(ctx);
    }
    // Set even when DrawMesh failed; the error travels separately in the return value.
    ctx.event->outFlags = EventHandled;
    return result;
}

// Resamples the stored mesh into a temporary one at the sliders' grid, because the parameter may
// still hold another size, then draws the edges from that copy. The selection's marks come from
// the working mesh instead. A parameter without a value draws nothing and counts as success.
HostError DrawMesh(const EditContext& ctx) {
    const HostHandle m = ctx.params[ParamMesh].u.arb.value;
    if (!m) {
        return 0;
    }
    const int32_t cellRows = ctx.params[ParamRows].u.slider.value;
    const int32_t cellColumns = ctx.params[ParamColumns].u.slider.value;
    HostHandle tmp = nullptr;
    // Sliders count cells, meshes count vertices: 2 by 2 cells need 3 by 3 vertices.
    if (const HostError code = ResampleMesh(ctx.input, ctx.output, cellRows + 1, cellColumns + 1, m, &tmp); code != 0) {
        return code;
    }
    const DistortionMesh& mesh = *MeshOf(tmp);
    const MeshVertex* const vertices = VerticesOf(&mesh);
    const int32_t columns = cellColumns + 1;
    HostError error = 0;
    if (vertices) {
        // Each edge must be drawn exactly once, since a second XOR pass would remove it. So a
        // vertex draws only towards its right and lower neighbours: 2 by 2 cells give 6 edges here
        // and 6 in the loop below.
        for (int32_t r = 0; r <= cellRows && error == 0; ++r) {
            for (int32_t c = 0; c < cellColumns && error == 0; ++c) {
                error = DrawEdge(ctx, vertices, columns, r, c, PointRight, r, c + 1, PointLeft);
            }
        }
        for (int32_t c = 0; c <= cellColumns && error == 0; ++c) {
            for (int32_t r = 0; r < cellRows && error == 0; ++r) {
                error = DrawEdge(ctx, vertices, columns, r, c, PointDown, r + 1, c, PointUp);
            }
        }
    }
    // Runs before the active flag is read, so the marks follow the state this call leaves behind.
    ValidateEditState(ctx, mesh, vertices);
    if (TheEditState().active) {
        DrawAllSelectionMarks(ctx);
    }
    // Must come last, as mesh and vertices point into tmp. The loops above stop on an error
    // instead of returning, so a failed edge still gets here.
    DisposeMesh(ctx.input, ctx.output, tmp);
    return error;
}

// Flattens the curve into a list of points, then joins them with the pen. The first point only
// places the pen; each later one draws a line from the point before.
HostError DrawCurve(const BEZ_Curve& curve) {
    LIST_Handle list = nullptr;
    if (const HostError code = LIST_New(0, 16, 32, 16, &list); code != 0) {
        return code;
    }
    HostError error = BEZ_EvaluateAdaptively(BEZ_IsLinearFunc, &kEdgeFlatness, 0, 0, &curve, 0, 0, 0, &list);
    if (error == 0) {
        const int32_t n = (*list)->count;
        for (int32_t i = 0; i < n; ++i) {
            double point[2];
            if ((error = LIST_GetItem(list, i, point)) != 0) {
                break;
            }
            // Points are narrowed to the pen's 16-bit coordinates only now, after the flattening
            // has worked on the unrounded positions.
            const int16_t h = ToDrawCoordinate(point[0]);
            const int16_t v = ToDrawCoordinate(point[1]);
            if (i == 0) {
                MoveTo(h, v);
            } else {
                MacLineTo(h, v);
            }
        }
    }
    // Reached after a failed evaluation or read too, so the list is released either way. An
    // earlier error takes precedence over one from disposing.
    const HostError disposed = LIST_Dispose(list, 0);
    return error != 0 ? error : disposed;
}

// Draws the edges that meet at one vertex, as the working mesh has them at the time of the call,
// so a drag step calls it before and after moving points. Border vertices have fewer: in a 3 by 3
// grid the centre draws four, the corner (0, 0) only right and down.
HostError DrawVertexEdges(const EditContext& ctx, int32_t row, int32_t column) {
    const EditState& s = TheEditState();
    if (!s.active || !s.workingMesh) {
        return 0;
    }
    const MeshVertex* const vertices = VerticesOf(MeshOf(s.workingMesh));
    if (!vertices) {
        return 0;
    }
    const int32_t columns = s.gridColumns;
    HostError error = 0;
    if (row > 0) {
        error = DrawEdge(ctx, vertices, columns, row, column, PointUp, row - 1, column, PointDown);
    }
    if (error == 0 && column < s.gridColumns - 1) {
        error = DrawEdge(ctx, vertices, columns, row, column, PointRight, row, column + 1, PointLeft);
    }
    if (error == 0 && row < s.gridRows - 1) {
        error = DrawEdge(ctx, vertices, columns, row, column, PointDown, row + 1, column, PointUp);
    }
    if (error == 0 && column > 0) {
        error = DrawEdge(ctx, vertices, columns, row, column, PointLeft, row, column - 1, PointRight);
    }
    return error;
}

HostError DrawSelectionEdges(const EditContext& ctx) {
    HostError drawn = 0;
    const HostError listed = ForEachSelected([&](const SelectedVertex& item, int32_t) {
        drawn = DrawVertexEdges(ctx, item.row, item.column);
        return drawn == 0;
    });
    return listed != 0 ? listed : drawn;
}

// A value of 0 for which draws the square and all handles that PointsOutOfMesh lets through; a
// handle's number draws just that diamond and its line.
void DrawPointMarks(const EditContext& ctx, int32_t row, int32_t column, int32_t which) {
    const EditState& s = TheEditState();
    // The grid counts vertices and the sliders cells, so a grid of 3 rows matches a slider at 2.
    // On a mismatch nothing is drawn.
    if (s.gridRows != ctx.params[ParamRows].u.slider.value + 1 ||
        s.gridColumns != ctx.params[ParamColumns].u.slider.value + 1 || !s.active) {
        return;
    }
    PenState saved{};
    GetPenState(&saved);
    const MeshVertex* const vertices = s.workingMesh ? VerticesOf(MeshOf(s.workingMesh)) : nullptr;
    if (!vertices) {
        SetPenState(&saved);
        return;
    }
    const WindowPoint centre = MeshPointToWindow(ctx, vertices, row, column, s.gridColumns, PointVertex);
    const int16_t hc = ToDrawCoordinate(centre.h);
    const int16_t vc = ToDrawCoordinate(centre.v);
    // Every mark is drawn by inverting, so drawing it again takes it away. The
    // square and the diamonds are inverted shapes, which invert whatever the
    // pen mode; the mode is set to copy for them (the diamond's outline is
    // only recorded into the polygon, never drawn) and to XOR for the line
    // to each handle, which the pen draws.
    if (which == 0) {
        PenMode(PenModeCopy);
        // The order is top, left, bottom, right, with bottom and right excluded, so the square is
        // 6 by 6 pixels: around (130, 76) it covers 127 to 132 across and 73 to 78 down.
        const HostRect16 square{static_cast<int16_t>(vc - 3), static_cast<int16_t>(hc - 3),
                                static_cast<int16_t>(vc + 3), static_cast<int16_t>(hc + 3)};
        MacInvertRect(&square);
    }
    for (int32_t k = PointUp; k <= PointLeft; ++k) {
        if (PointsOutOfMesh(k, row, column, s.gridRows, s.gridColumns) || (which != 0 && which != k)) {
            continue;
        }
        const WindowPoint handle = MeshPointToWindow(ctx, vertices, row, column, s.gridColumns, k);
        const int16_t h = ToDrawCoordinate(handle.h);
        const int16_t v = ToDrawCoordinate(handle.v);
        PenMode(PenModeCopy);
        // If no polygon can be opened, the diamond is left out but the line below is still drawn.
        if (const PolyHandle diamond = OpenPoly()) {
            MoveTo(h, static_cast<int16_t>(v - 3));
            MacLineTo(static_cast<int16_t>(h + 3), v);
            MacLineTo(h, static_cast<int16_t>(v + 3));
            MacLineTo(static_cast<int16_t>(h - 3), v);
            MacLineTo(h, static_cast<int16_t>(v - 3));
            ClosePoly();
            InvertPoly(diamond);
            KillPoly(diamond);
        }
        PenMode(PenModeXor);
        MoveTo(hc, vc);
        MacLineTo(h, v);
    }
    SetPenState(&saved);
}

void ShowSelectionMarks(const EditContext& ctx, bool hide) {
    ForEachSelectedInPlace([&](SelectedVertex& item) {
        if (item.marksShown == hide) {
            DrawPointMarks(ctx, item.row, item.column, 0);
            item.marksShown = !hide;
        }
    });
}

void DrawAllSelectionMarks(const EditContext& ctx) {
    ForEachSelectedInPlace([&](SelectedVertex& item) {
        DrawPointMarks(ctx, item.row, item.column, 0);
        item.marksShown = true;
    });
}

void DrawInfoText(const EditContext& ctx, const HostRect16& frameRect) {
    GrafPtr port = nullptr;
    GetPort(&port);
    const int16_t oldFont = GetPortTextFont(port);
    const int16_t oldSize = GetPortTextSize(port);
    const HostUtilityServices& utils = *ctx.input->utils;

    char fontName[64];
    // Copied into a local buffer because c2pstr converts in place to the length-prefixed form
    // GetFNum takes: "Geneva" becomes a byte 6 and six letters.
    utils.CopyText(fontName, sizeof fontName, GetEffectString(ctx.input, StrInfoFont));
    c2pstr(fontName);
    int16_t font = 0;
    GetFNum(reinterpret_cast<const unsigned char*>(fontName), &font);
    TextFont(font);
    TextSize(static_cast<int16_t>(std::strtol(GetEffectString(ctx.input, StrInfoFontSize), nullptr, 10)));
    // Erased before the mesh is looked at, so without a value the area ends up blank.
    EraseRect(&frameRect);

    // Without a mesh value there are no counts to show.
    if (const HostHandle mesh = ctx.params[ParamMesh].u.arb.value) {
        // The counts are copied out while the handle is locked; record must not be used after the
        // unlock.
        const auto* record = static_cast<const DistortionMesh*>(utils.LockHandle(mesh));
        const int32_t rows = record->rows;
        const int32_t columns = record->columns;
        utils.UnlockHandle(mesh);

        char text[256];
        // Shows cells of the stored mesh, not the sliders: 3 by 3 stored vertices read as 2 and 2.
        utils.FormatText(text, sizeof text, GetEffectString(ctx.input, StrInfoFormat),
                         static_cast<int>(static_cast<int16_t>(rows - 1)),
                         static_cast<int>(static_cast<int16_t>(columns - 1)));
        MoveTo(static_cast<int16_t>(frameRect.left + 4), static_cast<int16_t>(frameRect.top + 12));
        DrawString(c2pstr(text));
    }
    // Also reached without a mesh value, so the port gets its font and size back in both cases.
    TextFont(oldFont);
    TextSize(oldSize);
}
