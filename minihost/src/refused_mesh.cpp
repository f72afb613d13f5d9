/*
 * Turns an effect's bad-parameter error into a message that blames the mesh, or an empty string
 * when nothing points to the mesh.
 */
#include <sstream>
#include <stdexcept>

#include "minihost/instance.h"
#include "minihost/mesh_json.h"

namespace minihost {
namespace {

constexpr const char* kTooMuchWork =
    "the mesh's patches sweep more than a frame may draw (268 million pixels drawn, or 4.2 million shards held, "
    "beyond 16 times the output's pixels and a shard per 16 of them): "
    "handles or points thrown many layer widths from the layer; bring them in";

} // namespace

std::string RefusedMeshMessage(const Instance& instance, const Image& layer, const RenderOptions& options,
                               const EffectError& error, const std::string& name) {
    if (error.code() != ErrBadParameter) return {};
    std::string problem;
    // A throw here leaves the problem empty, so the test on the command below still decides.
    try {
        const double factor = Factor(options.resolution);
        // Reach is measured on the layer's size divided by the factor: at 0.5, a 960-pixel width
        // counts as 1920.
        problem = MeshOutOfReach(FromStoredForm(instance.MeshAt(options.time).Stored()), layer.width() / factor,
                                 layer.height() / factor, kMaxOutputSide);
    } catch (const std::exception&) {
    }
    // With no reach problem found, only a failed render is put down to too much work; other
    // commands get no message.
    if (problem.empty() && error.command() == CmdRender) problem = kTooMuchWork;
    if (problem.empty()) return {};
    std::ostringstream text;
    text << name << ": ";
    if (instance.meshAnimated()) text << "the mesh at " << options.time << " s: ";
    text << problem;
    if (!error.effectMessage().empty()) text << " (" << error.effectMessage() << ")";
    return text.str();
}

} // namespace minihost
