/*
 * Converts, describes and resamples mesh files. Converting and describing need only the mesh file
 * functions; resampling opens the host and lets the effect itself compute the new grid, passing
 * the mesh in and out in its stored form. In the commands that write, the output's format is
 * checked before the input is read.
 */
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "mesh_file.h"
#include "minihost/instance.h"

int RunMeshConvert(const std::string& input, const std::string& output) {
    MeshFormatOf(output); // an unknown output format fails before anything is read
    // The mesh is read completely before writing starts, so an unreadable input leaves the output
    // as it was.
    WriteMeshFile(output, ReadMeshFile(input), input);
    return ExitOk;
}

int RunMeshInfo(const std::string& input) {
    const MeshFileData mesh = ReadMeshFile(input);
    std::printf("%s\n", input.c_str());
    // Cells lie between vertices, so 8 x 8 vertices make 7 x 7 cells; an empty grid shows 0, not
    // -1.
    std::printf("  grid:    %d x %d vertices (%d x %d cells)\n", mesh.rows, mesh.columns,
                mesh.rows > 0 ? mesh.rows - 1 : 0, mesh.columns > 0 ? mesh.columns - 1 : 0);
    std::printf("  bounds:  top %d, left %d, bottom %d, right %d\n", mesh.bounds[0], mesh.bounds[1], mesh.bounds[2],
                mesh.bounds[3]);
    if (mesh.marker != StoredMeshMarker) std::printf("  marker:  0x%08X (unusual)\n", mesh.marker);
    if (!mesh.vertices.empty()) {
        // The first vertex seeds both limits, which is why the list must not be empty.
        float lo[2] = {mesh.vertices[0][0], mesh.vertices[0][1]}, hi[2] = {lo[0], lo[1]};
        for (const auto& v : mesh.vertices)
            for (int k = 0; k < 2; ++k) {
                lo[k] = std::min(lo[k], v[k]);
                hi[k] = std::max(hi[k], v[k]);
            }
        std::printf("  points:  x %s to %s, y %s to %s\n", FloatText(lo[0]).c_str(), FloatText(hi[0]).c_str(),
                    FloatText(lo[1]).c_str(), FloatText(hi[1]).c_str());
    }
    return ExitOk;
}

int RunMeshResample(const GlobalOptions& global, const std::string& input, const std::string& output, int rows,
                    int columns) {
    MeshFormatOf(output);
    const std::vector<uint8_t> stored = StoredMeshFromFile(input);
    Host host = OpenHost(global);
    minihost::Instance& instance = *host.instance;
    // The effect resamples while it interpolates: both sides of the blend are
    // brought onto the grid of the instance's Rows and Columns, and t = 0
    // keeps the first side exactly.
    instance.SetSlider(ParamRows, rows);
    instance.SetSlider(ParamColumns, columns);
    std::vector<uint8_t> result;
    try {
        instance.SetMeshFromStored(stored);
        const minihost::MeshValue mesh = instance.MeshAt(0);
        const HostInput in = instance.MakeInput(0);
        // The mesh is blended with itself at 0.0, so the call serves just for its change of grid.
        minihost::MeshValue resampled(host.effect, host.effect->InterpolateValues(mesh.get(), mesh.get(), 0.0, &in));
        result = resampled.Stored();
    } catch (const minihost::EffectError& e) {
        FailEffect(e, input);
    }
    // Decoded from what the effect returned, so the size printed is the one it made rather than
    // the one asked for.
    const MeshFileData mesh = FromStoredForm(result.data(), result.size(), input);
    WriteMeshFile(output, mesh, input);
    std::printf("wrote %s: %d x %d cells\n", output.c_str(), mesh.rows - 1, mesh.columns - 1);
    return ExitOk;
}
