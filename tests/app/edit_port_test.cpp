// `lattifold edit` on a port it cannot have says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command.h"

namespace apptest {
namespace {

// Occupies a loopback port with a listening socket of its own, runs edit on that port and expects
// exit status 1 with one exact error line.
TEST(EditPort, ABusyPortIsNamedWithTheReason) {
    Scratch dir;
    WriteImage(dir / "layer.png", 8, 6, 4, OIIO::TypeDesc::UINT8, Pattern);
    // Another program's server on a free loopback port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed sin_port makes bind() choose a free port; getsockname() below reads back which
    // one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // Run() returns only after the command has ended, so the socket must stay open until then to
    // keep the port taken.
    const Outcome o = dir.Run({"edit", "layer.png", "--project", "p.lattifold", "--port", port});
    ::close(fd);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(OneErrorLine(o));
    EXPECT_EQ(o.err, "lattifold: edit: cannot listen on 127.0.0.1 port " + port +
                         ": the port is in use (another program listens on it; pick another with --port)\n");
}

} // namespace
} // namespace apptest
