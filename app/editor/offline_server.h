// The editor's server without a socket: the bytes of HTTP requests in, the
// bytes of the answers out, through the same gate and routes as a running
// editor. For the fuzz target, which cannot afford a connection per input.
#pragma once

#include <memory>
#include <string>

namespace lattifold::editor {

class Session;

class OfflineServer {
public:
    // As an editor on `listen` port `port` whose run has `token`.
    OfflineServer(Session& session, const std::string& listen, int port, const std::string& token);
    ~OfflineServer();
    OfflineServer(const OfflineServer&) = delete;
    OfflineServer& operator=(const OfflineServer&) = delete;

    // Answers the requests in `requests` on one kept-alive connection, at
    // most `most` of them, until one closes it or the bytes end.
    std::string Answer(const std::string& requests, int most = 8);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lattifold::editor
