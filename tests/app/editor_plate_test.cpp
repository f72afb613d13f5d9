// The editor's session on a plate sequence, in the process (the browser test
// scrubs it in Chromium): each time shows its own plate frame, a missing one
// the frame before, while the frames around are read on a thread of their own.
#include <nlohmann/json.hpp>

#include "app/editor/session.h"
#include "command.h"

namespace apptest {
namespace {

using lattifold::editor::Session;

// Plate frame n is flat, its red (n - 1000) x 40.
int RedOf(long long n) { return static_cast<int>(n - 1000) * 40; }

TEST(PlateEditor, ShowsThePlateFrameOfEachTime) {
    Scratch dir;
    for (const int n : {1001, 1002, 1004, 1005})
        WriteImage(dir / ("s." + std::to_string(n) + ".png"), 48, 32, 3, OIIO::TypeDesc::UINT8,
                   [n](int, int, int c) { return c == 0 ? RedOf(n) / 255.0f : 0.5f; });
    lattifold::editor::SessionOptions options;
    options.input = dir / "s.%04d.png";
    options.project = dir / "s.lattifold";
    options.modulePath = LATTIFOLD_MODULE_PATH;
    options.language = "en";
    Session session(options);
    lattifold::editor::ViewRequest view;
    view.zoom = 1;
    view.panX = view.panY = 0;
    session.SetView(view);
    const nlohmann::json start = session.State();
    EXPECT_EQ(start["plate"]["first"], 1001);
    EXPECT_EQ(start["plate"]["last"], 1005);
    EXPECT_EQ(start["time"].get<double>(), 1001 / 24.0);

    // Scrubbing back and forth, a drag between: frame 1003 is missing and holds 1002.
    const std::pair<long long, long long> shown[] = {
        {1002, 1002}, {1005, 1005}, {1003, 1002}, {1004, 1004}, {1001, 1001}};
    for (const auto& [frame, plate] : shown) {
        lattifold::editor::ParamsRequest at;
        at.time = frame / 24.0;
        session.SetParams(at);
        EXPECT_EQ(session.State()["plate"]["frame"], plate) << "frame " << frame;
        const lattifold::editor::RgbImage window = session.WindowPicture();
        // A pixel in the middle of the grid's first cell, clear of the mesh's drawing.
        const size_t at3 = (size_t(2) * window.width + 3) * size_t(window.channels);
        EXPECT_NEAR(window.rgb[at3], RedOf(plate), 1) << "frame " << frame;
        lattifold::editor::EventRequest e;
        e.x = 24;
        e.y = 16;
        for (const auto type : {lattifold::editor::EventType::Down, lattifold::editor::EventType::Drag,
                                lattifold::editor::EventType::Up}) {
            e.type = type;
            e.x += 1;
            session.Event(e);
        }
    }
}

} // namespace
} // namespace apptest
