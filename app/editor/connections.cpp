#include "connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace lattifold::editor {

namespace {

using Clock = std::chrono::steady_clock;

// Set when the answer just written said "Connection: close"; each connection
// is served on one worker thread from start to end.
thread_local bool tAnswerCloses = false;

// Threads are cheap next to a page left without answers: a few per core,
// within bounds.
size_t WorkerCount() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(4 * cores, 16, 64);
}

std::string NumericAddress(const sockaddr_storage& address, socklen_t length, int& port) {
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

} // namespace

// One connection's socket, read and written with the waits bounded.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(BoundedServer& server, int fd) : server_(server), fd_(fd) {}

    // Waits for the next request to begin; false when the connection is to
    // close: after a wait that failed (the request's remains would be read
    // as the next one), or when bytes are left over from the last request are a body it was refused
    // without reading (or a pipelined request): the connection closes rather
    // than read them as a request.
    bool AwaitRequest() {
        if (failed_ || begin_ != end_) return false;
        Begin(BoundedServer::kIdleWait);
        if (!Wait(POLLIN)) return false;
        Begin(BoundedServer::kArrivalWait);
        answering_ = false;
        return true;
    }

    bool is_readable() const override { return begin_ != end_ || Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }

    // The library reads a request's head a byte at a time: reads go through
    // a buffer.
    ssize_t read(char* data, size_t size) override {
        if (begin_ == end_) {
            if (!Wait(POLLIN)) return -1;
            const bool direct = size >= sizeof buffer_;
            ssize_t n;
            do
                n = ::recv(fd_, direct ? data : buffer_, direct ? size : sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (direct || n <= 0) return n;
            begin_ = 0;
            end_ = size_t(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(data, buffer_ + begin_, n);
        begin_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char* data, size_t size) override {
        if (!answering_) {
            answering_ = true;
            Begin(BoundedServer::kAnswerWait);
        }
        if (!Wait(POLLOUT)) return -1;
        ssize_t n;
        do
            n = ::send(fd_, data, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = NumericAddress(address, length, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = NumericAddress(address, length, port);
    }
    socket_t socket() const override { return fd_; }

private:
    void Begin(std::chrono::milliseconds limit) {
        start_ = Clock::now();
        limit_ = limit;
    }

    // Until the socket is ready for `events`, within the present phase's
    // limit (the crowded one while most workers wait on clients); false when
    // the limit passes, the connection fails or the server stops.
    // Once a wait has failed the connection is done: nothing more is read or written.
    bool Wait(short events) const {
        failed_ = failed_ || !WaitOnce(events);
        return !failed_;
    }
    bool WaitOnce(short events) const {
        struct Count {
            std::atomic<size_t>& n;
            explicit Count(std::atomic<size_t>& waiting) : n(waiting) { ++n; }
            ~Count() { --n; }
        } count(server_.waiting_);
        constexpr int kSliceMs = 50;
        for (;;) {
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, kSliceMs);
            if (ready > 0) return (p.revents & (events | POLLHUP)) != 0 && !(p.revents & (POLLERR | POLLNVAL));
            if (ready < 0 && errno != EINTR) return false;
            if (server_.svr_sock_ == INVALID_SOCKET) return false;
            const bool crowded = 2 * server_.waiting_.load() > server_.workers();
            const auto limit = crowded ? std::min(limit_, BoundedServer::kCrowdedWait) : limit_;
            if (Clock::now() - start_ >= limit) return false;
        }
    }

    BoundedServer& server_;
    const int fd_;
    Clock::time_point start_ = Clock::now();
    std::chrono::milliseconds limit_ = BoundedServer::kIdleWait;
    bool answering_ = false;
    mutable bool failed_ = false;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0; // unread bytes of buffer_
};

BoundedServer::BoundedServer() : workers_(WorkerCount()) {
    new_task_queue = [this] { return new httplib::ThreadPool(workers_); };
    set_logger([](const httplib::Request&, const httplib::Response& res) {
        tAnswerCloses = res.get_header_value("Connection") == "close";
    });
}

void BoundedServer::WidenBacklog() {
    // The library listens with a backlog of five: a few clients that are slow
    // to connect would keep the page's connections from being accepted.
    ::listen(svr_sock_, 128);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    {
        BoundedStream stream(*this, sock);
        for (size_t count = keep_alive_max_count_; count > 0 && stream.AwaitRequest(); --count) {
            bool closed = false;
            tAnswerCloses = false;
            ok = process_request(stream, count == 1, closed, {});
            if (!ok || closed || tAnswerCloses) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace lattifold::editor
