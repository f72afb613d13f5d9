// The editor's HTTP server with a bound on how long a connection may keep a
// worker waiting on its client.
//
// The library reads a request with a timeout per receive only: a client that
// sends a byte every few seconds holds a worker for as long as it likes, and a
// dozen of them held every worker. Here each wait on a client has a limit of
// its own: for the next request to start (idle), for the whole request to
// arrive once it has started, and for the whole answer to leave. When more
// than half the workers wait on clients at once, every such wait is cut to
// kCrowdedWait, so that requests which arrive at once keep being served.
// An answer with "Connection: close" closes the connection (a request refused
// before its body was read leaves the body unread).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace lattifold::editor {

class BoundedServer : public httplib::Server {
public:
    static constexpr std::chrono::milliseconds kIdleWait{5000};
    static constexpr std::chrono::milliseconds kArrivalWait{10000};
    static constexpr std::chrono::milliseconds kAnswerWait{30000};
    static constexpr std::chrono::milliseconds kCrowdedWait{1000};

    BoundedServer();

    size_t workers() const { return workers_; }
    // Room for more connections waiting to be accepted; once bound, before
    // any other thread may stop the server.
    void WidenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;

    const size_t workers_;
    std::atomic<size_t> waiting_{0}; // workers now waiting on a client

    friend class BoundedStream;
};

} // namespace lattifold::editor
