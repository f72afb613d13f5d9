// Requests from outside to the editor: the bytes of HTTP requests (several on
// one kept-alive connection), answered through the server's gate and routes
// as a running editor answers them, only without a socket. Every answer is an
// HTTP response, and the session's folder holds only the files it may write:
// the layer, the project and exported frames, no temporary file left.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/editor/offline_server.h"
#include "app/editor/session.h"
#include "fuzz_process.h"
#include "image_io.h"
#include "tests/reliability/layer.h"

namespace fs = std::filesystem;
using lattifold::editor::OfflineServer;
using lattifold::editor::Session;

namespace {

// The token of this run, as the editor prints it in its address.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Where the session's state may drift from a fresh one's: the session is made
// again after this many inputs, so a history of many inputs never piles up.
constexpr int kInputsPerSession = 256;

struct Editor {
    fs::path folder;
    std::unique_ptr<Session> session;
    std::unique_ptr<OfflineServer> server;
    int inputs = 0;

    Editor() {
        folder = fs::temp_directory_path() / ("lattifold-fuzz-editor-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        WritePicture((folder / "layer.png").string(), reliability::Layer(40, 30, minihost::Depth::Bits8), Placement{});
    }

    OfflineServer& Server() {
        if (!server || ++inputs > kInputsPerSession) {
            server.reset();
            session.reset();
            fs::remove(folder / "layer.lattifold");
            lattifold::editor::SessionOptions options;
            options.input = folder / "layer.png";
            options.project = folder / "layer.lattifold";
            options.modulePath = LATTIFOLD_MODULE_PATH;
            options.language = "en";
            session = std::make_unique<Session>(options);
            server = std::make_unique<OfflineServer>(*session, "127.0.0.1", 8080, kToken);
            inputs = 0;
        }
        return *server;
    }

    // Only the layer, the project and exported frames; the frames are removed.
    void CheckFolder() const {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("layer-frame-", 0) == 0 && entry.path().extension() == ".png") {
                fs::remove(entry.path());
                continue;
            }
            if (name != "layer.png" && name != "layer.lattifold")
                __builtin_trap(); // a file the session may not write, or a temporary one left
        }
    }
};

// Never destroyed: the host library's own statics go first at exit, and a
// session outliving them would reach them. Only the folder is removed.
Editor& TheEditor() {
    static Editor* const editor = [] {
        Editor* e = new Editor;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(TheEditor().folder, ec);
        });
        return e;
    }();
    return *editor;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzprocess::KeepReportsOnStderr();                   // writing an export quiets standard error
    fuzzprocess::KeepModuleLoaded(LATTIFOLD_MODULE_PATH); // each new session loads it again
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Editor& editor = TheEditor();
    const std::string requests(reinterpret_cast<const char*>(data), size);
    const std::string answers = editor.Server().Answer(requests);
    if (!answers.empty() && answers.rfind("HTTP/1.1 ", 0) != 0)
        __builtin_trap(); // something other than a response went out
    editor.CheckFolder();
    return 0;
}
