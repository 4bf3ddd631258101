// Third-party file servers from Debian packages, started by a test with a configuration of
// its own: vsftpd (FTP) and OpenSSH's sshd (SFTP). Each runs as a child process of the
// test (in the calling thread's network namespace, or in the one named), logs users in
// with a SystemUser's password, and is stopped by its process id when the object goes.
//
// Needs root (useradd, chown, chroot); the suite runs as root inside `unshare --net`. A
// server that cannot be started gives ok() false and an error() that says why (not root,
// package missing, ...): tests fail with it, they are not skipped.
#pragma once

#include <string>

namespace tqtest {

// A local login that exists for the life of the object: made with useradd (no home, no
// group of its own) and chpasswd, removed with userdel. Logins left behind by a test
// process that died are removed the next time one is made.
class SystemUser {
public:
    SystemUser();
    ~SystemUser();
    SystemUser(SystemUser const&) = delete;
    SystemUser& operator=(SystemUser const&) = delete;

    bool ok() const { return !m_name.empty(); }
    std::string const& error() const { return m_error; }
    std::string const& name() const { return m_name; }
    std::string const& password() const { return m_password; }
    std::string login() const { return m_name + ':' + m_password; } // for CurlHelper
    int uid() const { return m_uid; }
    // Gives `path` and everything below it to the user (the servers write as the user).
    bool own(std::string const& path) const;

private:
    std::string m_name, m_password, m_error;
    int m_uid = -1;
};

struct SystemServerOptions {
    std::string root;                  // folder served as "/" (chroot)
    std::string address = "127.0.0.1"; // address to listen on
    int port = 0;                      // 0: a free port of `address` (loopback only)
    int maxPerIp = 1;                  // vsftpd: sessions per client address (0: any)
    std::string netns;                 // path of a network namespace to run in ("" : the caller's)
};

// /usr/sbin/vsftpd with `max_per_ip`, chroot to the root (writable), passive ports, the
// user's password through PAM ("vsftpd" service), as the units' FTP servers are set up.
// /usr/sbin/sshd -D -f <config> with a host key made here, password login through PAM and
// internal-sftp chrooted to the root, one session per connection and one connection in its
// login at a time (MaxSessions 1, MaxStartups 1). sshd wants the chroot folder and its
// parents owned by root and writable by nobody else: make the root with SftpRootDir.
class SystemServer {
public:
    enum class Kind { Vsftpd, Sshd };

    SystemServer() = default;
    ~SystemServer();
    SystemServer(SystemServer const&) = delete;
    SystemServer& operator=(SystemServer const&) = delete;

    // Starts the server and waits until it listens (a hang guard of 30 s).
    bool start(Kind kind, SystemUser const& user, SystemServerOptions const& options);
    void stop();

    bool running() const { return m_pid > 0; }
    std::string const& error() const { return m_error; }
    int port() const { return m_port; }
    // "ftp://address:port" or "sftp://address:port" (no trailing slash).
    std::string baseUrl() const;
    // What the server has logged so far (sshd: a line "Accepted password for <login> ..." per
    // session it let in).
    std::string logText() const;

private:
    Kind m_kind = Kind::Vsftpd;
    std::string m_address, m_configDir, m_error;
    int m_port = 0;
    int m_pid = -1;
};

// A fresh folder for an SFTP root that sshd accepts as chroot (root-owned, mode 0755, in a
// root-owned place: /run), removed with everything in it when the object goes.
class SftpRootDir {
public:
    SftpRootDir();
    ~SftpRootDir();
    SftpRootDir(SftpRootDir const&) = delete;
    SftpRootDir& operator=(SftpRootDir const&) = delete;
    std::string const& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace tqtest
