// The editor's undo history keeps what each edit changed: steps share every
// mesh keyframe they leave alone, and undo and redo still give back each
// state exactly. The session's pages each keep their own view of the one
// project.
#include <nlohmann/json.hpp>

#include "app/editor/session.h"
#include "command.h"

namespace apptest {
namespace {

using lattifold::editor::EventRequest;
using lattifold::editor::EventType;
using lattifold::editor::Session;
using lattifold::editor::SessionOptions;
using nlohmann::json;

// A session on a small layer with the window showing it at 1:1 from its corner.
std::unique_ptr<Session> OpenSession(const Scratch& dir) {
    WriteImage(dir / "layer.png", 96, 64, 4, OIIO::TypeDesc::UINT8, Pattern);
    SessionOptions options;
    options.input = dir / "layer.png";
    options.project = dir / "shot.lattifold";
    options.modulePath = LATTIFOLD_MODULE_PATH;
    options.language = "en";
    auto session = std::make_unique<Session>(options);
    lattifold::editor::ViewRequest view;
    view.zoom = 1;
    view.panX = 0;
    view.panY = 0;
    session->SetView(view);
    return session;
}

void Mouse(Session& session, EventType type, double x, double y) {
    EventRequest e;
    e.type = type;
    e.x = static_cast<int32_t>(std::lround(x));
    e.y = static_cast<int32_t>(std::lround(y));
    session.Event(e);
}

// Drags vertex (1, 1) of the mesh at the present time one pixel right.
void NudgeVertex(Session& session) {
    const json mesh = json::parse(session.MeshJson());
    const json& point = mesh["vertices"][size_t(mesh["vertexColumns"].get<int>() + 1)]["point"];
    const double x = point[0].get<double>() * 96, y = point[1].get<double>() * 64;
    Mouse(session, EventType::Down, x, y);
    Mouse(session, EventType::Drag, x + 1, y);
    Mouse(session, EventType::Up, x + 1, y);
}

void SetTime(Session& session, double time) {
    lattifold::editor::ParamsRequest p;
    p.time = time;
    session.SetParams(p);
}

TEST(EditorHistory, StepsShareTheKeyframesAnEditLeftAlone) {
    struct Case {
        int keyframes;
        int drags;
    };
    double oneKeyframePerDrag = 0;
    for (const Case c : {Case{1, 12}, Case{40, 12}, Case{120, 6}}) {
        SCOPED_TRACE(std::to_string(c.keyframes) + " keyframes, " + std::to_string(c.drags) + " drags");
        Scratch dir;
        std::unique_ptr<Session> session = OpenSession(dir);
        lattifold::editor::ParamsRequest grid;
        grid.rows = grid.columns = 12;
        session->SetParams(grid);
        // Keyframes of full size: none is the plain lattice.
        for (int k = 0; k < c.keyframes; ++k) {
            SetTime(*session, k / 24.0);
            session->Keyframe(k / 24.0, true);
            NudgeVertex(*session);
        }
        SetTime(*session, 0);
        const lattifold::editor::HistoryUse before = session->History();

        std::vector<std::string> meshes = {session->MeshJson()};
        for (int d = 0; d < c.drags; ++d) {
            NudgeVertex(*session);
            meshes.push_back(session->MeshJson());
            ASSERT_NE(meshes.back(), meshes[meshes.size() - 2]) << "drag " << d << " moved nothing";
        }
        const lattifold::editor::HistoryUse after = session->History();
        EXPECT_EQ(after.steps, before.steps + size_t(c.drags));
        // Each drag changed the keyframe at time 0 only: one new buffer a step.
        EXPECT_EQ(after.meshBuffers, before.meshBuffers + size_t(c.drags));
        // The bytes a drag adds do not grow with the keyframes left alone.
        const double perDrag = double(after.meshBytes - before.meshBytes) / c.drags;
        if (c.keyframes == 1) oneKeyframePerDrag = perDrag;
        EXPECT_LT(perDrag, 1.25 * oneKeyframePerDrag);

        // Undo and redo give back every state exactly.
        for (int d = c.drags; d > 0; --d) {
            session->Undo();
            ASSERT_EQ(session->MeshJson(), meshes[size_t(d - 1)]) << "undo to " << d - 1;
        }
        for (int d = 1; d <= c.drags; ++d) {
            session->Redo();
            ASSERT_EQ(session->MeshJson(), meshes[size_t(d)]) << "redo to " << d;
        }
        EXPECT_EQ(session->History().meshBuffers, after.meshBuffers) << "undo and redo made no new copies";
        // The other keyframes kept their values throughout.
        if (c.keyframes > 1) {
            SetTime(*session, 1 / 24.0);
            const std::string second = session->MeshJson();
            SetTime(*session, 0);
            for (int d = c.drags; d > 0; --d)
                session->Undo();
            SetTime(*session, 1 / 24.0);
            EXPECT_EQ(session->MeshJson(), second);
        }
    }
}

// Retiming keeps the keys' order, value and easing; what would break the
// order, and pasting before anything was copied, is refused and changes nothing.
TEST(EditorHistory, KeysRetimeInOrderAndPasteWhatWasCopied) {
    Scratch dir;
    std::unique_ptr<Session> session = OpenSession(dir);
    for (double t : {0.0, 1.0, 2.0}) {
        SetTime(*session, t);
        session->Keyframe(t, true);
        NudgeVertex(*session);
    }
    session->Ease(1.0, minihost::Easing::Smooth);
    SetTime(*session, 1.0);
    const std::string middle = session->MeshJson();
    const auto keys = [&] { return session->State()["keyframes"].get<std::vector<double>>(); };

    const struct {
        const char* name;
        double from, to;
    } refused[] = {{"past the next", 1.0, 2.5},
                   {"onto the next", 1.0, 2.0},
                   {"past the previous", 1.0, 0.0},
                   {"none there", 0.5, 0.75}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(session->MoveKeyframe(c.from, c.to), lattifold::editor::Refused);
        EXPECT_EQ(keys(), (std::vector<double>{0, 1, 2}));
    }
    EXPECT_THROW(session->PasteKeyframe(0.5), lattifold::editor::Refused);

    // Within a frame of the key and snapped to a frame.
    session->MoveKeyframe(1.01, 1.49);
    EXPECT_EQ(keys(), (std::vector<double>{0, 1.5, 2}));
    SetTime(*session, 1.5);
    EXPECT_EQ(session->MeshJson(), middle);
    EXPECT_EQ(session->State()["easings"], json::parse(R"(["linear", "smooth", "linear"])"));

    // A copy where no key is: the mesh there, as a new key.
    SetTime(*session, 0.5);
    const std::string between = session->MeshJson();
    session->CopyKeyframe(0.5);
    session->PasteKeyframe(3.0);
    EXPECT_EQ(keys(), (std::vector<double>{0, 1.5, 2, 3}));
    SetTime(*session, 3.0);
    EXPECT_EQ(session->MeshJson(), between);

    session->Undo();
    session->Undo();
    EXPECT_EQ(keys(), (std::vector<double>{0, 1, 2}));
    SetTime(*session, 1.0);
    EXPECT_EQ(session->MeshJson(), middle);
}

void SetZoom(Session& session, double zoom, int32_t width) {
    lattifold::editor::ViewRequest view;
    view.zoom = zoom;
    view.panX = 0;
    view.panY = 0;
    view.width = width;
    session.SetView(view);
}

TEST(EditorPages, EachPageKeepsItsViewAndSeesTheProjectChange) {
    Scratch dir;
    auto session = OpenSession(dir);
    session->UsePage("aaaaaaaa");
    SetZoom(*session, 1, 96);
    session->UsePage("bbbbbbbb");
    EXPECT_EQ(session->State()["zoom"], 1) << "a new page starts as the page served before it";
    SetZoom(*session, 0.5, 80);
    const uint64_t project = session->ProjectVersion();
    const uint64_t b = session->Version();
    EXPECT_GE(b, project);

    session->UsePage("aaaaaaaa");
    EXPECT_EQ(session->State()["zoom"], 1);
    EXPECT_EQ(session->State()["window"]["width"], 96);
    EXPECT_EQ(session->ProjectVersion(), project) << "views are not the project";
    session->UsePage("");
    EXPECT_EQ(session->Page(), "aaaaaaaa") << "a request naming no page stays with the last";

    // A click on vertex (3, 3) in page a: the project changes for both pages.
    Mouse(*session, EventType::Down, 41, 27);
    Mouse(*session, EventType::Up, 41, 27);
    EXPECT_GT(session->ProjectVersion(), b);
    session->UsePage("bbbbbbbb");
    EXPECT_GT(session->Version(), b);
    EXPECT_EQ(session->State()["zoom"], 0.5);
    EXPECT_EQ(session->State()["window"]["width"], 80);
    EXPECT_EQ(session->State()["selection"], nlohmann::json::parse("[[3, 3]]")) << "one selection for all pages";
    const auto picture = session->WindowPicture();
    EXPECT_EQ(picture.width, 80);
}

// The corner vertex's up and left handles point out of the mesh, parked on
// its point, and are the effect's to ignore: a press there takes the point,
// and the host's copy of the selection says so.
TEST(EditorPages, APressOnTheCornerTakesItsPointAsTheEffectDoes) {
    Scratch dir;
    auto session = OpenSession(dir);
    for (int press = 0; press < 2; ++press) {
        Mouse(*session, EventType::Down, 0, 0);
        Mouse(*session, EventType::Up, 0, 0);
    }
    const auto active = session->State()["active"];
    ASSERT_FALSE(active.is_null());
    EXPECT_EQ(active["row"], 0);
    EXPECT_EQ(active["column"], 0);
    EXPECT_EQ(active["point"], 0);
}

} // namespace
} // namespace apptest
