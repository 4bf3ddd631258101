// The test file servers start, greet on their port and go away cleanly; the FTP server's
// session limit refuses as the units do, and its fault options behave as hung or refusing
// units.
#include "FileServers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Logs in on a control connection; true when the server accepted.
bool logIn(Control& c)
{
    if (c.line().substr(0, 3) != "220")
        return false;
    c.send("USER vax\r\n");
    if (c.line().substr(0, 3) != "331")
        return false;
    c.send("PASS plimbo\r\n");
    return c.line().substr(0, 3) == "230";
}

// The port of a "227 Entering passive mode (h1,h2,h3,h4,p1,p2)." reply.
int passivePort(std::string const& reply)
{
    int h1, h2, h3, h4, p1, p2;
    auto const open = reply.find('(');
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    return p1 * 256 + p2;
}

// The fault options, each as a unit shows it: every session refused with 421; QUIT never
// answered; a command carried out and then answered 421 (the session closed); nothing
// answered any more once a listing was answered; and every command written to the log.
TEST(FileServers, FtpFaultOptionsBehaveAsHungOrRefusingUnits)
{
    auto root = std::filesystem::temp_directory_path() / ("tq-fs-faults-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    auto const log = root.string() + ".log";
    using K = tqtest::FileServer::Kind;
    // Short waits where nothing may come (a silent server); the default 5 s elsewhere.
    auto const quietFor = [](Control& c, int ms) {
        timeval tv{0, ms * 1000};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    };
    tqtest::FileServerOptions refuse, noQuit, dele, hang;
    refuse.refuseSessions = true;
    noQuit.noQuitReply = true;
    dele.answer421After = {"DELE"};
    dele.commandLog = log;
    hang.hangAfterListing = true;
    // All four at once: they start while the others do.
    tqtest::FileServer servers[4];
    tqtest::FileServerOptions const* options[4] = {&refuse, &noQuit, &dele, &hang};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(servers[i].launch(K::Ftp, root.string(), *options[i])) << servers[i].error();
    for (auto& s : servers)
        ASSERT_TRUE(s.awaitPort()) << s.error();
    {
        Control c(servers[0].port());
        EXPECT_EQ(c.line().substr(0, 3), "421");
        EXPECT_TRUE(c.closed());
    }
    {
        Control c(servers[1].port());
        ASSERT_TRUE(logIn(c));
        c.send("QUIT\r\n");
        quietFor(c, 500);
        EXPECT_EQ(c.line(), "");  // no reply
        EXPECT_FALSE(c.closed()); // and the connection stays open
    }
    {
        std::ofstream(root / "victim.bin") << "v";
        Control c(servers[2].port());
        ASSERT_TRUE(logIn(c));
        c.send("DELE victim.bin\r\n");
        EXPECT_EQ(c.line().substr(0, 3), "421");
        EXPECT_TRUE(c.closed());
        EXPECT_FALSE(std::filesystem::exists(root / "victim.bin")); // it was carried out
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(all.find("127.0.0.1 CONNECT\n"), std::string::npos) << all;
        EXPECT_NE(all.find("127.0.0.1 PASS ******\n"), std::string::npos) << all;
        EXPECT_EQ(all.find("plimbo"), std::string::npos) << all;
        EXPECT_NE(all.find("127.0.0.1 DELE victim.bin\n"), std::string::npos) << all;
    }
    {
        Control c(servers[3].port());
        ASSERT_TRUE(logIn(c));
        c.send("PASV\r\n");
        int const port = passivePort(c.line());
        ASSERT_GT(port, 0);
        Control data(port);
        c.send("NLST\r\n");
        EXPECT_EQ(c.line().substr(0, 1), "1"); // 125 or 150
        for (int bytes = 0; bytes < 100000 && !data.closed(); ++bytes) {
        }
        EXPECT_EQ(c.line().substr(0, 3), "226");
        c.send("NOOP\r\n");
        quietFor(c, 500);
        EXPECT_EQ(c.line(), ""); // hung from now on
        Control next(servers[3].port());
        quietFor(next, 500);
        EXPECT_EQ(next.line(), ""); // no greeting either
    }
    std::filesystem::remove_all(root);
    std::filesystem::remove(log);
}

} // namespace
