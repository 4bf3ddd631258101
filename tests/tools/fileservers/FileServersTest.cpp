// The test file servers start, greet on their port and go away cleanly; the FTP server's
// session limit refuses as the units do.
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

// A control connection that reads the server's lines (each up to "\r\n").
struct Control {
    int fd = -1;
    explicit Control(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Control()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string line()
    {
        std::string got;
        char c;
        while (fd >= 0 && recv(fd, &c, 1, 0) == 1) {
            got += c;
            if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0)
                break;
        }
        return got;
    }
    void send(std::string const& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Whether the server closed the connection (end of stream).
    bool closed()
    {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
};

// One session per client: a second one hears "421" at once and is closed; after QUIT the
// closed session still counts for the grace time, then a new one is greeted.
TEST(FileServers, FtpSessionLimitRefusesWith421AndCountsAGraceTime)
{
    auto root = std::filesystem::temp_directory_path() / ("tq-fs-limit-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    tqtest::FileServerOptions o;
    o.sessionsPerClient = 1;
    tqtest::FileServer server;
    ASSERT_TRUE(server.start(tqtest::FileServer::Kind::Ftp, root.string(), o)) << server.error();
    {
        Control first(server.port());
        EXPECT_EQ(first.line().substr(0, 3), "220");
        {
            Control second(server.port());
            EXPECT_EQ(second.line().substr(0, 3), "421");
            EXPECT_TRUE(second.closed());
        }
        first.send("QUIT\r\n");
        EXPECT_EQ(first.line().substr(0, 3), "221");
        EXPECT_TRUE(first.closed());
        Control rightAfter(server.port()); // within the default grace time of 0.3 s
        EXPECT_EQ(rightAfter.line().substr(0, 3), "421");
    }
    usleep(600 * 1000); // the grace time of both sessions has passed
    Control later(server.port());
    EXPECT_EQ(later.line().substr(0, 3), "220");
    std::filesystem::remove_all(root);
}

} // namespace
