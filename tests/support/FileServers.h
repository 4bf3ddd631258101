// Starts the simulated units' real FTP and SFTP servers (tools/fileservers/) as child
// processes for a test. The server is stopped (SIGTERM, then SIGKILL after 5 s) when the
// object is destroyed, and dies with the test process if that ends first (it watches its
// standard input, and gets SIGTERM when the thread that started it ends: start servers
// from a thread that outlives them, such as the test's own).
#pragma once

#include <string>
#include <vector>

namespace tqtest {

struct FileServerOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: a free port; see FileServer::port()
    std::string user = "vax";
    std::string password = "plimbo"; // handed over in the environment, not argv
    long rate = 0;                   // bytes per second per transfer, 0: no limit
    bool readOnly = false;           // refuse writes, deletes, renames, mkdir
    std::vector<std::string> locked; // folders (relative to the root) refused entirely
    int sessionsPerClient = 0;       // FTP: sessions one client address may hold at once, 0: any
    // FTP faults of hung or refusing units (tools/fileservers/README.md):
    bool refuseSessions = false;             // every session greeted 421 and closed
    bool noQuitReply = false;                // QUIT never answered
    bool hangAfterListing = false;           // nothing answered once a listing was answered
    std::vector<std::string> answer421After; // commands carried out, then answered 421
    std::vector<std::string> alsoHosts;      // further addresses served on the same port
    std::string commandLog;                  // file that gets every command ("<address> <command>")
    // SFTP fault of a unit hung during an upload: a session that has written this many bytes
    // into files reads and answers nothing more (0: never).
    long hangAfterBytes = 0;
    // SFTP faults at the close of a file opened for writing, by file name (the last part of
    // its path): never answered, the session hung (hangAtClose); answered with a failure
    // (failClose); answered OK after the file's last 4096 bytes were dropped (loseTail).
    std::vector<std::string> hangAtClose, failClose, loseTail;
    // A full disk: a tmpfs of smallDiskBytes (whole pages) on the folder smallDiskFolder
    // (relative to the root, made when missing) that only the server sees, in a mount
    // namespace of its own (needs root). What it holds: FileServer::serverView(). 0: none.
    std::string smallDiskFolder;
    long smallDiskBytes = 0;
};

class FileServer {
public:
    enum class Kind { Ftp, Sftp };

    FileServer() = default;
    FileServer(Kind kind, std::string const& root, FileServerOptions const& options = {});
    ~FileServer();
    FileServer(FileServer const&) = delete;
    FileServer& operator=(FileServer const&) = delete;
    FileServer(FileServer&& other) noexcept;
    FileServer& operator=(FileServer&& other) noexcept;

    // Starts the server; false (with error()) when it did not report its port within the
    // start limit (a hang guard of 40 s: a busy machine may take long to start Python).
    bool start(Kind kind, std::string const& root, FileServerOptions const& options = {});
    // The same in two steps, so that several servers start at once: launch() forks the
    // server, awaitPort() reads the port it reports. Call both from the same thread.
    bool launch(Kind kind, std::string const& root, FileServerOptions const& options = {});
    bool awaitPort();
    void stop();

    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    int pid() const { return m_pid; }
    std::string const& error() const { return m_error; }
    // "ftp://host:port" or "sftp://host:port" (no trailing slash).
    std::string baseUrl() const;
    // A path below the root as the running server sees it (through its mount namespace:
    // the small disk's contents).
    std::string serverView(std::string const& pathBelowRoot) const;

private:
    Kind m_kind = Kind::Ftp;
    std::string m_host;
    std::string m_root;
    int m_pid = -1;
    int m_stdinFd = -1;
    int m_stdoutFd = -1; // until the port was read
    int m_port = 0;
    std::string m_error;
};

// The path of a script under tools/fileservers/ in the source tree.
std::string fileServerScript(FileServer::Kind kind);

} // namespace tqtest
