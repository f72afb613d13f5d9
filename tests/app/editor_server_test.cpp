// The editor's server under clients that take their time, and while a long
// frame renders: the page's own requests are still answered, slow clients are
// dropped, and a stop request ends a render at once.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// `lattifold edit` on a private port, up and printing its address.
struct Editor {
    std::unique_ptr<Process> process;
    int port = 0;
    std::string token;

    Editor(const Scratch& dir, const std::string& layer, const std::string& project,
           const std::vector<std::string>& env = {})
        : port(FreePort()) {
        process = dir.Start({"edit", layer, "--project", project, "--port", std::to_string(port)}, env);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (process->Running() && std::chrono::steady_clock::now() < deadline) {
            const std::string out = process->OutputSoFar();
            if (const size_t at = out.find("token=");
                at != std::string::npos && out.find('\n', at) != std::string::npos) {
                token = out.substr(at + 6, out.find('\n', at) - at - 6);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // A request as the page makes it, on a connection of its own.
    httplib::Result Get(const std::string& path, std::chrono::seconds timeout) const {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(timeout);
        client.set_read_timeout(timeout);
        return client.Get(path + "?token=" + token);
    }
    httplib::Result Post(const std::string& path, const std::string& body) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10s);
        return client.Post(path + "?token=" + token, body, "application/json");
    }
};

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (anything it answered read and dropped).
bool ClosedByServer(int fd) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
}

TEST(EditorServer, SlowClientsAreDroppedAndThePageStillServed) {
    Scratch dir;
    WriteImage(dir / "layer.png", 64, 48, 4, OIIO::TypeDesc::UINT8, Pattern);
    const Editor editor(dir, "layer.png", "shot.lattifold");
    ASSERT_FALSE(editor.token.empty()) << "the editor did not start";

    // More slow clients than half the server's workers on any machine, each
    // sending a byte a second: every receive comes well within the library's
    // own timeout, so only a limit on the whole wait drops them.
    constexpr int kSlow = 40;
    struct Kind {
        const char* name;
        std::string opening; // sent at once
        std::string dribble; // then a byte at a time
    };
    const std::string head = "POST /api/undo?token=" + editor.token +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(editor.port) +
                             "\r\nContent-Type: application/json\r\n";
    const Kind kinds[] = {
        {"a request head", "", head + "X-Slow: " + std::string(200, 'a')},
        {"a body", head + "Content-Length: 200\r\n\r\n", std::string(200, ' ')},
        {"nothing at all", "", ""},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string("slow clients sending ") + kind.name);
        std::vector<int> slow;
        for (int i = 0; i < kSlow; ++i) {
            const int fd = Connect(editor.port);
            ASSERT_GE(fd, 0);
            if (!kind.opening.empty()) ::send(fd, kind.opening.data(), kind.opening.size(), MSG_NOSIGNAL);
            slow.push_back(fd);
        }
        std::atomic<bool> stop{false};
        std::thread dribbler([&] {
            for (size_t at = 0; !stop && at < kind.dribble.size(); ++at) {
                for (const int fd : slow)
                    ::send(fd, &kind.dribble[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 20 && !stop; ++i)
                    std::this_thread::sleep_for(50ms);
            }
        });
        std::this_thread::sleep_for(300ms);

        // The page's requests are answered while slow clients are connected.
        for (int i = 0; i < 3; ++i) {
            const httplib::Result state = editor.Get("/api/state", 5s);
            ASSERT_TRUE(state) << "request " << i << " failed: " << httplib::to_string(state.error());
            EXPECT_EQ(state->status, 200);
        }
        const long stillConnected = std::count_if(slow.begin(), slow.end(), [](int fd) { return !ClosedByServer(fd); });
        EXPECT_GT(stillConnected, 0) << "the slow clients were all gone before the page was answered";

        // Every slow client is dropped, long before it would have finished.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::vector<bool> closed(slow.size(), false);
        while (std::count(closed.begin(), closed.end(), false) > 0 && std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i < slow.size(); ++i)
                closed[i] = closed[i] || ClosedByServer(slow[i]);
            std::this_thread::sleep_for(50ms);
        }
        stop = true;
        dribbler.join();
        EXPECT_EQ(std::count(closed.begin(), closed.end(), false), 0) << "slow clients still connected";
        std::printf("%s: every slow client dropped %.1f s after the page's requests\n", kind.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - (deadline - 30s)).count());
        for (const int fd : slow)
            ::close(fd);
    }
    EXPECT_TRUE(editor.Get("/api/state", 5s));
}

// A frame the effect refuses as too much work is explained on the page in the
// command's words: the project, the mesh's time and the cause.
TEST(EditorServer, AFrameOverTheWorkBoundIsExplainedAsTheCommandExplainsIt) {
    Scratch dir;
    WriteImage(dir / "layer.png", 320, 180, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteText(dir / "shot.lattifold", ProjectText("layer.png", 24, {{0, ThrownMesh(10)}, {1, ThrownMesh(10)}}));
    const Outcome command = dir.Run({"render", "layer.png", "-o", "out.png", "--project", "shot.lattifold"});
    ASSERT_EQ(command.status, 1) << command.err;
    ASSERT_NE(command.err.find("the mesh at 0 s: the mesh's patches sweep more than"), std::string::npos)
        << command.err;

    const Editor editor(dir, "layer.png", "shot.lattifold");
    ASSERT_FALSE(editor.token.empty()) << "the editor did not start";
    const httplib::Result picture = editor.Get("/api/window.png", 60s);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 500);
    EXPECT_EQ("lattifold: " + nlohmann::json::parse(picture->body).value("error", "") + "\n", command.err);
    EXPECT_TRUE(editor.Get("/api/state", 5s)) << "the editor went down";
}

// A 31 x 31 mesh whose columns swing a little left and right and rows up and
// down, on a large layer: a frame of many patches, anti-aliased.
Mesh WavyMesh() {
    Mesh m = IdentityMesh(31);
    for (int c = 0; c <= 31; ++c)
        ShiftColumn(m, c, c % 2 ? 0.02f : -0.02f);
    for (int r = 0; r <= 31; ++r)
        for (int c = 0; c <= 31; ++c)
            for (int k = 1; k < 10; k += 2)
                m.vertices[static_cast<size_t>(r) * 32 + c][k] += r % 2 ? 0.02f : -0.02f;
    return m;
}

TEST(EditorServer, AStopEndsALongRenderAndTheStateIsAnsweredMeanwhile) {
    Scratch dir;
    WriteImage(dir / "layer.png", 4800, 3200, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteText(dir / "shot.lattifold",
              ProjectText("layer.png", 24, {{0.0, WavyMesh()}},
                          R"({"rows": {"value": 31}, "columns": {"value": 31}, "quality": {"value": 10}})"));
    const Editor editor(dir, "layer.png", "shot.lattifold");
    ASSERT_FALSE(editor.token.empty()) << "the editor did not start";
    ASSERT_TRUE(editor.Post("/api/params", R"({"best": true})"));
    using Seconds = std::chrono::duration<double>;

    // A whole frame, for how long one takes here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(editor.Get("/api/window.png", 300s));
    const Seconds whole = std::chrono::steady_clock::now() - start;

    // The next frame (Quality changed), stopped early.
    ASSERT_TRUE(editor.Post("/api/params", R"({"quality": 9})"));
    start = std::chrono::steady_clock::now();
    auto picture = std::async(std::launch::async, [&] { return editor.Get("/api/window.png", 300s); });
    std::this_thread::sleep_for(std::min<Seconds>(whole / 5, 500ms));
    for (int i = 0; i < 3; ++i) {
        const httplib::Result state = editor.Get("/api/state", 5s);
        ASSERT_TRUE(state) << "the state was not answered during the render";
        EXPECT_EQ(state->status, 200);
    }
    ASSERT_EQ(picture.wait_for(0s), std::future_status::timeout) << "the render ended before the state was answered";

    editor.process->Signal(SIGINT);
    const auto stopped = std::chrono::steady_clock::now();
    const Outcome o = editor.process->Wait();
    const Seconds exit = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(o.status, 130) << o.err;
    // Half a frame, and a second for the process to end.
    EXPECT_LT(exit, whole / 2 + 1s) << "the render went on after the stop";
    picture.wait();
    std::printf("a frame takes %.2f s; stopped %.2f s into the next, the editor exited %.2f s after SIGINT\n",
                whole.count(), Seconds(stopped - start).count(), exit.count());
}

// Box-selecting every vertex of a 32 x 32 grid and editing the selection are
// answered at once (each took minutes, the session locked meanwhile), and a
// stop signal ends the editor within a second whatever it is answering.
TEST(EditorServer, AWholeGridSelectsAtOnceAndAStopEndsABusyEditor) {
    Scratch dir;
    WriteImage(dir / "layer.png", 64, 48, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteText(dir / "shot.lattifold",
              ProjectText("layer.png", 24, {{0.0, WavyMesh()}},
                          R"({"rows": {"value": 31}, "columns": {"value": 31}, "quality": {"value": 8}})"));
    using Seconds = std::chrono::duration<double>;
    const std::string all = R"({"x0": -1000, "y0": -1000, "x1": 1000, "y1": 1000, "mode": "replace"})";
    const std::string none = R"({"x0": -1000, "y0": -1000, "x1": -999, "y1": -999, "mode": "replace"})";
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const Editor editor(dir, "layer.png", "shot.lattifold");
        ASSERT_FALSE(editor.token.empty()) << "the editor did not start";
        ASSERT_TRUE(editor.Get("/api/window.png", 60s));
        const auto post = [&](const std::string& path, const std::string& body) {
            httplib::Client client("127.0.0.1", editor.port);
            client.set_read_timeout(5s); // a hang guard: these requests took minutes
            return client.Post(path + "?token=" + editor.token, body, "application/json");
        };
        const httplib::Result selected = post("/api/select", all);
        ASSERT_TRUE(selected) << httplib::to_string(selected.error());
        ASSERT_EQ(selected->status, 200) << selected->body;
        EXPECT_EQ(nlohmann::json::parse(selected->body)["selection"].size(), 32u * 32u);
        const httplib::Result edited = post("/api/vertex", R"({"point": [10, 10]})");
        ASSERT_TRUE(edited) << httplib::to_string(edited.error());
        EXPECT_EQ(edited->status, 200) << edited->body;
        EXPECT_EQ(nlohmann::json::parse(edited->body)["selection"].size(), 32u * 32u);

        // A stop while the whole grid is being selected again.
        ASSERT_TRUE(post("/api/select", none));
        auto busy = std::async(std::launch::async, [&] { return post("/api/select", all); });
        std::this_thread::sleep_for(20ms);
        editor.process->Signal(sig);
        const auto stopped = std::chrono::steady_clock::now();
        const Outcome o = editor.process->Wait();
        const Seconds exit = std::chrono::steady_clock::now() - stopped;
        EXPECT_EQ(o.status, sig == SIGINT ? 130 : 0) << o.err;
        EXPECT_FALSE(o.signalled);
        EXPECT_LT(exit, 2s) << "the editor went on after the stop";
        busy.wait();
    }
}

// Window pictures asked for side by side are drawn a few at a time: each
// holds a whole window until it is encoded, and all at once took gigabytes.
TEST(EditorServer, ParallelWindowRequestsHoldAFewWindowsAtOnce) {
    Scratch dir;
    constexpr int kSide = 2048; // 16 MB a window
    // Noise, so that each picture takes its time to encode.
    WriteImage(dir / "layer.png", kSide, kSide, 3, OIIO::TypeDesc::UINT8, [](int x, int y, int c) {
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        return float((h ^ h >> 15) & 255) / 255.0f;
    });
    // Large buffers straight from the system and back, so that the peak is
    // what was held at once, not what the allocator kept for later.
    const Editor editor(dir, "layer.png", "shot.lattifold", {"MALLOC_MMAP_THRESHOLD_=1048576"});
    ASSERT_FALSE(editor.token.empty()) << "the editor did not start";
    ASSERT_TRUE(editor.Post("/api/view", R"({"width": 2048, "height": 2048, "zoom": 1, "panX": 0, "panY": 0})"));
    ASSERT_TRUE(editor.Get("/api/window.png", 60s));
    const auto peakKilobytes = [&] {
        std::istringstream status(ReadText("/proc/" + std::to_string(editor.process->Id()) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    const long before = peakKilobytes();
    std::vector<std::future<httplib::Result>> answers;
    for (int i = 0; i < 12; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return editor.Get("/api/window.png", 120s); }));
    for (auto& answer : answers) {
        const httplib::Result r = answer.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    const long grown = peakKilobytes() - before;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory in quarantine.
    const long window = long{kSide} * kSide * 4 / 1024;
    EXPECT_LT(grown, 8 * window) << "kilobytes more at the peak; a window is " << window;
#else
    (void)grown;
#endif
}

// Each page's event stream tells it of the changes other pages (and requests
// naming no page) make, not of its own; a stop ends every stream whole and
// the editor at once.
TEST(EditorServer, EventStreamsTellPagesOfOtherPagesChanges) {
    Scratch dir;
    WriteImage(dir / "layer.png", 64, 48, 4, OIIO::TypeDesc::UINT8, Pattern);
    const Editor editor(dir, "layer.png", "shot.lattifold");
    ASSERT_FALSE(editor.token.empty()) << "the editor did not start";
    struct Stream {
        std::mutex mutex;
        std::string text;
        std::string Text() {
            std::lock_guard lock(mutex);
            return text;
        }
        // Waits for the stream to hold `count` messages; false after `limit`.
        bool Messages(size_t count, std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const std::string now = Text();
                size_t n = 0;
                for (size_t at = now.find("data:"); at != std::string::npos; at = now.find("data:", at + 1))
                    ++n;
                if (n >= count) return true;
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(10ms);
            }
        }
    };
    Stream a;
    auto reading = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", editor.port);
        client.set_read_timeout(30s);
        return client.Get("/api/events?page=aaaaaaaa&token=" + editor.token, [&](const char* data, size_t length) {
            std::lock_guard lock(a.mutex);
            a.text.append(data, length);
            return true;
        });
    });
    ASSERT_TRUE(a.Messages(1, 10s)) << "no greeting: " << a.Text();

    // Its own change: nothing; another's: a message.
    httplib::Client client("127.0.0.1", editor.port);
    const httplib::Headers own = {{"X-Lattifold-Token", editor.token}, {"X-Lattifold-Page", "aaaaaaaa"}};
    ASSERT_EQ(client.Post("/api/params", own, R"({"quality": 9})", "application/json")->status, 200);
    EXPECT_FALSE(a.Messages(2, 400ms)) << a.Text();
    ASSERT_EQ(editor.Post("/api/params", R"({"quality": 8})")->status, 200);
    EXPECT_TRUE(a.Messages(2, 10s)) << a.Text();
    // Views are the page's own: no message.
    ASSERT_EQ(editor.Post("/api/view", R"({"zoom": 2})")->status, 200);
    EXPECT_FALSE(a.Messages(3, 400ms)) << a.Text();
    const httplib::Headers bad = {{"X-Lattifold-Token", editor.token}, {"X-Lattifold-Page", "../../x"}};
    EXPECT_EQ(client.Get("/api/state", bad)->status, 400);

    const auto stopped = std::chrono::steady_clock::now();
    editor.process->Signal(SIGTERM);
    const Outcome o = editor.process->Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 600ms) << "a stream held the editor";
    const httplib::Result ended = reading.get();
    EXPECT_TRUE(ended) << "the stream broke off instead of ending: " << httplib::to_string(ended.error());
}

} // namespace
} // namespace apptest
