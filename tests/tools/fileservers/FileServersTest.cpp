// The test file servers start, greet on their port and go away cleanly.
#include "FileServers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::string greeting(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

TEST(FileServers, StartGreetAndStop)
{
    auto root = std::filesystem::temp_directory_path() / ("tq-fs-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    using K = tqtest::FileServer::Kind;
    for (auto [kind, hello] : {std::pair{K::Ftp, std::string("220")}, std::pair{K::Sftp, std::string("SSH-")}}) {
        tqtest::FileServer server;
        ASSERT_TRUE(server.start(kind, root.string())) << server.error();
        ASSERT_GT(server.port(), 0);
        EXPECT_EQ(greeting(server.port()).substr(0, hello.size()), hello);
        int pid = server.pid();
        server.stop();
        EXPECT_FALSE(server.running());
        EXPECT_NE(kill(pid, 0), 0); // reaped, gone
    }
    std::filesystem::remove_all(root);
}

} // namespace
