#include "transfer/CurlHelper.h"

#include <curl/curl.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

bool g_globalInitDone = false;

std::mutex g_credentialsMutex;
std::string& processCredentials()
{
    static std::string value = CurlHelper::defaultCredentials();
    return value;
}

CURL* handle(void* p)
{
    return static_cast<CURL*>(p);
}
CURLM* multiHandle(void* p)
{
    return static_cast<CURLM*>(p);
}

// The longest wait for a request's sockets before libcurl is asked again.
constexpr int kMaxWaitMs = 10;

// Pauses before a session refused with 421 is asked for again (doubling up to the last),
// slept in slices that look at the cancel functions.
constexpr std::chrono::milliseconds kFirstRefusalPause{50};
constexpr std::chrono::milliseconds kLastRefusalPause{400};
constexpr std::chrono::milliseconds kPauseSlice{10};

// Frees a curl_slist when the request is over.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The result of a 421 that answered a command (not the greeting): libcurl reports every
// 421 as a time-out, but none ran out.
constexpr int kCommandRefused = -421;
// The result of a request whose cancel function threw.
constexpr int kCancelCheckFailed = -2;

CurlHelper::Result mapResult(int code)
{
    switch (code) {
    case CURLE_OK: return CurlHelper::Ok;
    case CURLE_OPERATION_TIMEDOUT: return CurlHelper::TimedOut;
    case CURLE_ABORTED_BY_CALLBACK: return CurlHelper::Aborted;
    default: return CurlHelper::Failed;
    }
}

CurlHelper::Result mapUploadResult(int code)
{
    return code == CURLE_REMOTE_ACCESS_DENIED ? CurlHelper::AccessDenied : mapResult(code);
}

// Watches the FTP server's replies of one request for the answer to a login ("230").
struct ReplyWatch {
    bool loggedIn = false;

    static std::size_t header(char* data, std::size_t size, std::size_t count, void* context)
    {
        std::size_t const n = size * count;
        if (n >= 4 && std::memcmp(data, "230", 3) == 0 && (data[3] == ' ' || data[3] == '-'))
            static_cast<ReplyWatch*>(context)->loggedIn = true;
        return n;
    }
};

// Ends the waits of libcurl's that nothing else cuts short, for every CurlHelper of the process
// with one thread: a watched call (a close, bounded by closeBound; an SFTP upload, by its
// time-out) that is still running at its deadline has its action run (which shuts the
// helper's sockets down: libcurl's wait for the reply to QUIT, or its end of a timed-out SSH
// session, cannot be cut short otherwise). A thread made per call cost about 0.2 ms, three
// times a listing's whole close (QUIT and its reply); the watch's thread is made at the first
// call that needs it and is kept until the process ends. The watch is never destroyed, so that
// a helper closing while the process ends still finds it.
class DeadlineWatch {
public:
    using Clock = std::chrono::steady_clock;

    static DeadlineWatch& instance()
    {
        static DeadlineWatch* const watch = new DeadlineWatch;
        return *watch;
    }

    // Watches a call that must end by `deadline`: `action` runs on the watch's thread then,
    // unless disarm() came first. A ticket for disarm(); 0 when no thread could be made
    // (nothing will run).
    std::uint64_t arm(Clock::time_point deadline, std::function<void()> action)
    {
        bool wake = false;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable()) {
                try {
                    m_thread = std::thread([this] { run(); });
                } catch (std::system_error const&) {
                    return 0;
                }
            }
            id = ++m_lastId;
            m_watched.push_back({id, deadline, std::move(action), false});
            // The thread looks again at the earliest deadline it knows of; only an earlier one
            // needs it woken (one close after another: about once per closeBound).
            wake = deadline < m_wakeAt;
            if (wake)
                m_wakeAt = deadline;
        }
        if (wake)
            m_cv.notify_one();
        return id;
    }

    // Ends the watch of `ticket`: whether its action ran. Actions run under the lock, so once
    // this returns the action has run in full or never will.
    bool disarm(std::uint64_t ticket)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
            if (it->id == ticket) {
                bool const fired = it->fired;
                m_watched.erase(it);
                return fired;
            }
        }
        return false;
    }

private:
    struct Watched {
        std::uint64_t id;
        Clock::time_point deadline;
        std::function<void()> action;
        bool fired;
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            auto const now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& w : m_watched) {
                if (w.fired)
                    continue;
                if (w.deadline <= now) {
                    w.fired = true;
                    w.action();
                } else {
                    next = std::min(next, w.deadline);
                }
            }
            m_wakeAt = next;
            if (next == Clock::time_point::max())
                m_cv.wait(lock);
            else
                m_cv.wait_until(lock, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Watched> m_watched;
    std::uint64_t m_lastId = 0;
    Clock::time_point m_wakeAt = Clock::time_point::max(); // when the thread looks next
    std::thread m_thread;
};

// One watched call of the process's DeadlineWatch: disarmed at the latest when it goes, so no
// action runs for a helper that has gone (a call that threw included).
class WatchedCall {
public:
    WatchedCall(std::chrono::steady_clock::time_point deadline, std::function<void()> action)
        : m_ticket(DeadlineWatch::instance().arm(deadline, std::move(action)))
    {}
    ~WatchedCall() { disarm(); }
    WatchedCall(WatchedCall const&) = delete;
    WatchedCall& operator=(WatchedCall const&) = delete;

    // False when no thread could be made for the watch (nothing will run).
    bool armed() const { return m_ticket != 0; }
    // Ends the watch; whether its action ran.
    bool disarm()
    {
        if (m_ticket != 0)
            m_fired = DeadlineWatch::instance().disarm(m_ticket);
        m_ticket = 0;
        return m_fired;
    }

private:
    std::uint64_t m_ticket;
    bool m_fired = false;
};

// Whether a URL names the SFTP scheme (in any case, as libcurl reads it).
bool isSftpUrl(std::string const& url)
{
    static constexpr char kScheme[] = "sftp://";
    if (url.size() < sizeof kScheme - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return false;
    return true;
}

// Watches libcurl's messages of an SFTP upload for the one that says the file's close failed:
// libcurl 7.88 only logs a close the server answered with a failure (or that could not be
// sent) and ends the request with CURLE_OK. Nothing is kept or shown.
struct SftpCloseWatch {
    bool failed = false;

    static int debug(CURL*, curl_infotype type, char* data, std::size_t size, void* context)
    {
        static constexpr char kCloseFailed[] = "Failed to close libssh2 file";
        if (type == CURLINFO_TEXT && size >= sizeof kCloseFailed - 1 &&
            std::memcmp(data, kCloseFailed, sizeof kCloseFailed - 1) == 0)
            static_cast<SftpCloseWatch*>(context)->failed = true;
        return 0;
    }
};

bool hasControlBytes(std::string const& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

struct CurlHelper::DownloadContext {
    std::string localFolder; // ends in '/'
    std::ofstream file;
    std::string path; // the local file being written; the one a failed request leaves partial
    bool writeFailed = false;

    // The local end of a download request that ended with `code`: closes the file, fails the
    // request when a write or the close failed, and removes the file being written when the
    // request failed, so that no partial file stays behind. The request's code.
    int finish(int code)
    {
        if (file.is_open())
            file.close();
        if (code == CURLE_OK && (!file || writeFailed))
            code = CURLE_WRITE_ERROR;
        if (code != CURLE_OK && !path.empty()) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        return code;
    }
};

struct CurlHelper::UploadContext {
    UploadSource const& source;
    std::function<bool()> const& cancel;
    std::function<void(int)> const& progress;
    std::int32_t position = 0;
    bool cancelled = false;
    bool callbackFailed = false; // the source could not be read, or a function threw: the upload failed
};

// The sockets libcurl opened for one helper (its open and close functions), so that a close
// can be bounded and a cancel can end a wait on the server: shutdown() wakes libcurl. The
// mutex keeps a socket number from being shut down after libcurl closed it (and the number
// went to another socket).
struct CurlHelper::Sockets {
    std::mutex mutex;
    std::set<curl_socket_t> open;
    bool refuseNew = false; // a request that must run on a kept connection: no new socket

    static curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address)
    {
        auto* self = static_cast<Sockets*>(context);
        std::lock_guard lock(self->mutex);
        if (self->refuseNew)
            return CURL_SOCKET_BAD;
        int const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0)
            return CURL_SOCKET_BAD;
        self->open.insert(fd);
        return fd;
    }
    void setRefuseNew(bool refuse)
    {
        std::lock_guard lock(mutex);
        refuseNew = refuse;
    }
    static int closeSocket(void* context, curl_socket_t fd)
    {
        auto* self = static_cast<Sockets*>(context);
        std::lock_guard lock(self->mutex);
        self->open.erase(fd);
        return ::close(fd);
    }
    bool any()
    {
        std::lock_guard lock(mutex);
        return !open.empty();
    }
    void shutdownAll()
    {
        std::lock_guard lock(mutex);
        for (curl_socket_t fd : open)
            ::shutdown(fd, SHUT_RDWR);
    }
};

// The cancel functions of one request (the helper's and the request's own), asked from
// libcurl's progress function and from the request's loop. One that throws counts as a
// cancel and marks the request failed (nothing may be thrown through libcurl).
struct CurlHelper::CancelCheck {
    std::function<bool()> const& helper;
    std::function<bool()> const* request = nullptr;
    Sockets* sockets = nullptr; // shut down when the progress function stops the request
    bool cancelled = false;
    bool failed = false;

    bool operator()()
    {
        if (cancelled)
            return true;
        try {
            cancelled = (helper && helper()) || (request && *request && (*request)());
        } catch (...) {
            failed = true;
            cancelled = true;
        }
        return cancelled;
    }
    static int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* self = static_cast<CancelCheck*>(context);
        if (!(*self)())
            return 0;
        // libcurl ends the aborted request's session before it returns (an SFTP session with a
        // wait on the server: a second or more for one that stopped answering): nothing is
        // waited for, as when the request's loop sees the cancel.
        if (self->sockets)
            self->sockets->shutdownAll();
        return 1;
    }
};

std::string CurlHelper::defaultCredentials()
{
    // The login every unit ships with.
    return std::string("vax") + ':' + "plimbo";
}

void CurlHelper::setCredentials(std::string const& userColonPassword)
{
    std::lock_guard lock(g_credentialsMutex);
    processCredentials() = userColonPassword;
}

int CurlHelper::globalInit()
{
    if (g_globalInitDone)
        return 0;
    g_globalInitDone = true;
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 0 : 1;
}

void CurlHelper::globalCleanup()
{
    if (g_globalInitDone)
        curl_global_cleanup();
    // A later globalInit initialises again (a second main widget in the same process).
    g_globalInitDone = false;
}

CurlHelper::CurlHelper()
    : m_curl(curl_easy_init())
    , m_wildcardCurl(curl_easy_init())
    , m_sockets(std::make_unique<Sockets>())
{
    std::lock_guard lock(g_credentialsMutex);
    m_credentials = processCredentials();
}

CurlHelper::CurlHelper(std::string userColonPassword)
    : m_curl(curl_easy_init())
    , m_wildcardCurl(curl_easy_init())
    , m_credentials(std::move(userColonPassword))
    , m_sockets(std::make_unique<Sockets>())
{}

CurlHelper::~CurlHelper()
{
    // The kept connections go with the multi handle (no easy handle is in it between
    // requests), within the close bound.
    closeConnections();
    if (m_curl)
        curl_easy_cleanup(handle(m_curl));
    if (m_wildcardCurl)
        curl_easy_cleanup(handle(m_wildcardCurl));
    // Do not leave the login in freed memory.
    std::fill(m_credentials.begin(), m_credentials.end(), '\0');
}

bool CurlHelper::cancelRequested() const
{
    CancelCheck check{m_cancel};
    return check();
}

void CurlHelper::dropConnections() const
{
    m_sockets->shutdownAll();
}

void CurlHelper::closeConnections() const
{
    // The kept connections live in the multi handle's cache, and only go with it (each ends
    // with QUIT, and libcurl waits for the reply up to the server response time-out). No easy
    // handle is in it between requests; the next request makes a new one.
    CURLM* const multi = multiHandle(m_multi);
    m_multi = nullptr;
    if (!multi)
        return;
    if (!m_sockets->any()) {
        curl_multi_cleanup(multi); // no connection left: nothing to wait for
        return;
    }
    if (cancelRequested()) {
        dropConnections(); // no QUIT: libcurl finds the connection gone at once
        curl_multi_cleanup(multi);
        return;
    }
    // The process's deadline watch drops the connections when the server has not answered
    // QUIT within the bound.
    WatchedCall watched(std::chrono::steady_clock::now() + closeBound, [this] { dropConnections(); });
    if (!watched.armed())
        dropConnections(); // no thread for the watch: close without waiting for the reply
    curl_multi_cleanup(multi);
    watched.disarm();
}

void* CurlHelper::resetFor(void* h, long timeoutMs) const
{
    CURL* c = handle(h);
    curl_easy_reset(c);
    // Worker threads: no signals for time-outs. Only the two protocols of the units.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp,sftp");
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    if (timeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
        // Also every wait for a server's reply, the one for QUIT at a close included (the
        // request's time-out does not cover it; libcurl's default is 120 s). Whole seconds.
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (timeoutMs + 999) / 1000));
    }
    curl_easy_setopt(c, CURLOPT_USERPWD, m_credentials.c_str());
    // Every socket is known to the helper (see Sockets).
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Sockets::openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, m_sockets.get());
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::closeSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, m_sockets.get());
    // SFTP: the password only, no key files or agent of the user running the scanner.
    curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
    // Connections stay open for the next request of either handle (they sit in the multi
    // handle's cache): a listing, the walk over its entries and the deletions or downloads
    // that follow share one session. Only uploads close theirs (see uploadBytes).
    return c;
}

int CurlHelper::performOnce(void* h, CancelCheck& cancel) const
{
    if (!m_multi)
        m_multi = curl_multi_init(); // the first request, or the first after a close
    CURLM* m = multiHandle(m_multi);
    CURL* c = handle(h);
    if (!m || !c || curl_multi_add_handle(m, c) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        // libcurl asks the progress function only in some of a request's states: a cancel
        // is also seen here, between two waits.
        if (cancel()) {
            dropConnections(); // nothing is waited for: no QUIT, no reply
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_FAILED_INIT; // replaced by the request's own result
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == c)
                    result = msg->data.result;
            break;
        }
        // Waits for the request's sockets or its next timer, but never longer than
        // kMaxWaitMs: libcurl does not always name a socket or timer to wait for.
        if (curl_multi_poll(m, nullptr, 0, kMaxWaitMs, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(m, c);
    return result;
}

int CurlHelper::perform(void* h, long timeoutMs, std::function<void(void*)> const& setOptions,
                        std::function<bool()> const* requestCancel, bool dropAtTimeOut) const
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!dropAtTimeOut || timeoutMs <= 0)
        return performAskingAgain(h, deadline, timeoutMs, setOptions, requestCancel);
    // libcurl 7.88 ends an SFTP session inside the request that timed out, gives a server that
    // does not answer a second or more for it, and then leaves the session allocated. Once the
    // time-out has passed the connection is shut down instead: the session's end fails at once
    // and libcurl frees it (the process's deadline watch does it). Without a thread for the
    // watch the request runs without it (libcurl's own time-out still ends it, later).
    WatchedCall watched(deadline, [this] { dropConnections(); });
    int const code = performAskingAgain(h, deadline, timeoutMs, setOptions, requestCancel);
    bool const dropped = watched.disarm();
    // What failed once the connection was gone failed for the time-out. So did what libcurl
    // calls a success then: it only logs an SFTP close that the shut-down connection failed
    // (a server that never answers the close), and reports CURLE_OK when its own timer,
    // started a little later than the watch's deadline, has not run out yet.
    if (dropped && code != CURLE_ABORTED_BY_CALLBACK && code != kCancelCheckFailed)
        return CURLE_OPERATION_TIMEDOUT;
    return code;
}

int CurlHelper::performAskingAgain(void* h, std::chrono::steady_clock::time_point deadline, long timeoutMs,
                                   std::function<void(void*)> const& setOptions,
                                   std::function<bool()> const* requestCancel) const
{
    using Clock = std::chrono::steady_clock;
    auto pause = kFirstRefusalPause;
    long left = timeoutMs;
    CancelCheck cancel{m_cancel, requestCancel, m_sockets.get()};
    // A cancel function that threw fails the request; one that said so aborts it.
    auto const cancelled = [&] { return cancel.failed ? kCancelCheckFailed : CURLE_ABORTED_BY_CALLBACK; };
    for (;;) {
        if (cancel())
            return cancelled(); // nothing sent
        CURL* c = handle(resetFor(h, left));
        setOptions(c);
        // The server's replies (libcurl hands them to the header function): whether the
        // login was answered.
        ReplyWatch replies;
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ReplyWatch::header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &replies);
        if (m_cancel || requestCancel) {
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CancelCheck::progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancel);
        }
        CURLcode const code = static_cast<CURLcode>(performOnce(c, cancel));
        if (code == CURLE_ABORTED_BY_CALLBACK || cancel.cancelled)
            return cancelled();
        // libcurl 7.88 reports every 421 as a time-out (or a strange reply). A unit that
        // takes one session per client counts a closed session a moment longer and greets a
        // new one with 421 meanwhile: a session opened right after this helper closed one
        // (an upload closes the kept session first, and its own at its end) meets that.
        // Such a request, of which nothing was done, is set up and made again after a pause,
        // within its time-out. A 421 after the login answers a command that may have run
        // (DELE, STOR, RETR, LIST): never sent again, and no time-out ran out. So is a 421
        // on a kept session (the server ended it).
        long reply = 0;
        long connects = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
        bool const answered421 = (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_WEIRD_SERVER_REPLY) && reply == 421;
        if (!answered421)
            return code;
        if (replies.loggedIn || connects == 0)
            return kCommandRefused;
        if (timeoutMs <= 0)
            return code;
        left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= pause.count())
            return CURLE_OPERATION_TIMEDOUT; // still refused when the time-out ran out
        for (auto slept = std::chrono::milliseconds(0); slept < pause; slept += kPauseSlice) {
            if (cancel())
                return cancelled();
            std::this_thread::sleep_for(kPauseSlice);
        }
        left -= static_cast<long>(pause.count());
        pause = std::min(pause * 2, kLastRefusalPause);
    }
}

// ---------------------------------------------------------------------------------------
// Names

bool CurlHelper::isSafeRemoteName(char const* name)
{
    if (!name || !*name)
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (char const* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::string CurlHelper::escapeUrlName(std::string const& name)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string CurlHelper::escapePatternName(std::string const& name)
{
    // libcurl takes the pattern from the URL text as it is (no percent-decoding), so only
    // bytes that a URL carries raw can be matched.
    std::string out;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F || c == '#' || c == '?' || c == '%' || c == '"' || c == '<' || c == '>' ||
            c == '`' || c == '{' || c == '}' || c == '|' || c == '^')
            return {};
        if (c == '\\' || c == '[' || c == ']' || c == '*')
            out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Callbacks

long CurlHelper::downloadChunkBegin(void const* transferInfo, void* context, int /*remains*/)
{
    auto const* info = static_cast<curl_fileinfo const*>(transferInfo);
    auto* ctx = static_cast<DownloadContext*>(context);
    // libcurl goes on to the next entry only after the previous file's transfer succeeded:
    // that file is whole. (The chunk end comes for a file that failed midway too: it cannot tell.)
    ctx->path.clear();
    if (info->filetype != CURLFILETYPE_FILE)
        return CURL_CHUNK_BGN_FUNC_SKIP;
    // A hostile server must not make us write outside the destination folder.
    if (!isSafeRemoteName(info->filename))
        return CURL_CHUNK_BGN_FUNC_SKIP;
    std::error_code ec;
    std::filesystem::create_directories(ctx->localFolder, ec);
    if (ec)
        return CURL_CHUNK_BGN_FUNC_FAIL;
    ctx->writeFailed = false;
    ctx->file.clear();
    ctx->path = ctx->localFolder + info->filename;
    ctx->file.open(ctx->path, std::ios::binary | std::ios::trunc);
    return ctx->file.is_open() ? CURL_CHUNK_BGN_FUNC_OK : CURL_CHUNK_BGN_FUNC_FAIL;
}

long CurlHelper::downloadChunkEnd(void* context)
{
    auto* ctx = static_cast<DownloadContext*>(context);
    if (!ctx->file.is_open())
        return CURL_CHUNK_END_FUNC_OK;
    ctx->file.close();
    // A file that could not be written whole fails the request.
    if (!ctx->file || ctx->writeFailed)
        return CURL_CHUNK_END_FUNC_FAIL;
    return CURL_CHUNK_END_FUNC_OK;
}

std::size_t CurlHelper::downloadWrite(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* ctx = static_cast<DownloadContext*>(context);
    std::size_t n = size * count;
    if (!ctx->file.is_open())
        return 0;
    ctx->file.write(data, static_cast<std::streamsize>(n));
    // Reach the disk now, so that a full disk fails this request and not a later close.
    ctx->file.flush();
    if (!ctx->file) {
        ctx->writeFailed = true;
        return 0; // libcurl ends the request with CURLE_WRITE_ERROR
    }
    return n;
}

long CurlHelper::listChunkBegin(void const* transferInfo, void* lists, int /*remains*/)
{
    auto const* info = static_cast<curl_fileinfo const*>(transferInfo);
    auto* ctx = static_cast<ListContext*>(lists);
    ++ctx->entries;
    if (isSafeRemoteName(info->filename)) {
        if (info->filetype == CURLFILETYPE_FILE)
            ctx->files->emplace_back(info->filename);
        else if (info->filetype == CURLFILETYPE_DIRECTORY && std::strlen(info->filename) >= 3)
            ctx->folders->emplace_back(info->filename);
    }
    // The names are all a listing needs: the files' contents are not fetched.
    return CURL_CHUNK_BGN_FUNC_SKIP;
}

std::size_t CurlHelper::discardWrite(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

std::size_t CurlHelper::uploadRead(char* dest, std::size_t size, std::size_t count, void* context)
{
    auto* ctx = static_cast<UploadContext*>(context);
    auto const position = static_cast<std::size_t>(ctx->position);
    std::size_t const n = std::min(ctx->source.size - position, size * count);
    // Nothing may be thrown through libcurl: a function that throws ends the upload.
    try {
        // Straight into libcurl's buffer: one copy.
        if (n && !ctx->source.read(position, reinterpret_cast<std::uint8_t*>(dest), n)) {
            ctx->callbackFailed = true;
            return CURL_READFUNC_ABORT;
        }
        ctx->position += static_cast<std::int32_t>(n);
        if (ctx->cancel && ctx->cancel()) {
            ctx->cancelled = true;
            return CURL_READFUNC_ABORT;
        }
        if (ctx->progress)
            ctx->progress(ctx->position);
    } catch (...) {
        ctx->callbackFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Operations

CurlHelper::Result CurlHelper::deleteFile(std::string const& folderUrl, std::string const& fileName) const
{
    if (!isValid())
        return NotInitialized;
    // The name goes into an FTP command line: no line breaks, no paths.
    if (!isSafeRemoteName(fileName.c_str()) || fileName.find('\0') != std::string::npos)
        return Failed;
    // Post-transfer commands run after the change into the folder (commands before the
    // transfer would run in the login folder on a fresh connection). No body: nothing is
    // fetched for the folder itself.
    Slist commands(curl_slist_append(nullptr, ("DELE " + fileName).c_str()));
    if (!commands)
        return Failed;
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_URL, folderUrl.c_str());
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::discardWrite);
        curl_easy_setopt(c, CURLOPT_POSTQUOTE, commands.get());
    };
    return mapResult(perform(m_curl, static_cast<long>(m_timeouts.transfer.count()), options));
}

CurlHelper::Result CurlHelper::downloadFiles(std::string const& url, std::string const& localFolder) const
{
    if (!isValid())
        return NotInitialized;
    DownloadContext ctx;
    ctx.localFolder = localFolder;
    if (ctx.localFolder.empty() || ctx.localFolder.back() != '/')
        ctx.localFolder += '/';
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_WILDCARDMATCH, 1L);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(c, CURLOPT_CHUNK_BGN_FUNCTION, &CurlHelper::downloadChunkBegin);
        curl_easy_setopt(c, CURLOPT_CHUNK_END_FUNCTION, &CurlHelper::downloadChunkEnd);
        curl_easy_setopt(c, CURLOPT_CHUNK_DATA, &ctx);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::downloadWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    };
    int const code = perform(m_wildcardCurl, static_cast<long>(m_timeouts.transfer.count()), options);
    return mapResult(ctx.finish(code));
}

CurlHelper::Result CurlHelper::downloadFile(std::string const& folderUrl, std::string const& fileName,
                                            std::string const& localFolder) const
{
    if (!isValid())
        return NotInitialized;
    if (!isSafeRemoteName(fileName.c_str()) || fileName.find('\0') != std::string::npos)
        return Failed;
    DownloadContext ctx;
    ctx.localFolder = localFolder;
    if (ctx.localFolder.empty() || ctx.localFolder.back() != '/')
        ctx.localFolder += '/';
    std::error_code ec;
    std::filesystem::create_directories(ctx.localFolder, ec);
    if (ec)
        return Failed;
    ctx.path = ctx.localFolder + fileName;
    ctx.file.open(ctx.path, std::ios::binary | std::ios::trunc);
    if (!ctx.file.is_open())
        return Failed;
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::downloadWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        std::string const url = folderUrl + escapeUrlName(fileName);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    };
    int const code = perform(m_curl, static_cast<long>(m_timeouts.transfer.count()), options);
    return mapResult(ctx.finish(code));
}

bool CurlHelper::folderExists(std::string const& folderUrl) const
{
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::discardWrite);
        curl_easy_setopt(c, CURLOPT_URL, folderUrl.c_str());
    };
    return perform(m_curl, static_cast<long>(m_timeouts.transfer.count()), options) == CURLE_OK;
}

CurlHelper::ListResult CurlHelper::listDirectory(std::string const& folderUrl) const
{
    ListResult out;
    if (!isValid()) {
        out.result = NotInitialized;
        return out;
    }
    ListContext ctx{&out.files, &out.folders};
    std::string const url = folderUrl + "*";
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_WILDCARDMATCH, 1L);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(c, CURLOPT_CHUNK_BGN_FUNCTION, &CurlHelper::listChunkBegin);
        curl_easy_setopt(c, CURLOPT_CHUNK_DATA, &ctx);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::discardWrite);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    };
    int code = perform(m_wildcardCurl, static_cast<long>(m_timeouts.transfer.count()), options);
    if (code == CURLE_REMOTE_FILE_NOT_FOUND && ctx.entries == 0) {
        // libcurl reports a pattern that matched nothing; the folder itself was entered,
        // which a second look confirms: an existing empty folder lists as Ok.
        code = folderExists(folderUrl) ? CURLE_OK : CURLE_REMOTE_FILE_NOT_FOUND;
    }
    out.result = mapResult(code);
    if (out.result != Ok) {
        out.files.clear();
        out.folders.clear();
    }
    return out;
}

CurlHelper::Result CurlHelper::uploadBytes(std::string const& folderUrl, std::string const& fileName,
                                           std::uint8_t const* data, std::size_t size, std::function<bool()> cancel,
                                           std::function<void(int)> progress) const
{
    UploadSource const source{size, [data](std::size_t offset, std::uint8_t* dest, std::size_t n) {
                                  std::memcpy(dest, data + offset, n);
                                  return true;
                              }};
    return uploadFrom(folderUrl, fileName, source, std::move(cancel), std::move(progress));
}

CurlHelper::Result CurlHelper::uploadFrom(std::string const& folderUrl, std::string const& fileName,
                                          UploadSource const& source, std::function<bool()> cancel,
                                          std::function<void(int)> progress) const
{
    if (!isValid())
        return NotInitialized;
    // The position is a signed 32-bit count.
    std::size_t const size = source.size;
    if (size > maxUploadSize || (size != 0 && !source.read))
        return Failed;
    if (hasControlBytes(fileName) || fileName.find('/') != std::string::npos)
        return Failed;
    // A fresh session for the upload, opened only once the kept one is closed: a unit that
    // takes one session per client refuses a second (perform() asks again while the unit
    // still counts the closed one).
    closeConnections();
    if (!isValid())
        return NotInitialized;
    UploadContext ctx{source, cancel, progress};
    bool const sftp = isSftpUrl(folderUrl);
    std::string const url = folderUrl + escapeUrlName(fileName);
    SftpCloseWatch closeWatch;
    auto const deadline = std::chrono::steady_clock::now() + m_timeouts.upload;
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        // The upload's connection is closed at its end, within the close bound (below).
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &CurlHelper::uploadRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &ctx);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        if (sftp) {
            // The file's close (see SftpCloseWatch): libcurl's messages go to the watch only.
            curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &SftpCloseWatch::debug);
            curl_easy_setopt(c, CURLOPT_DEBUGDATA, &closeWatch);
            curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        }
    };
    // SFTP: libcurl's end of a timed-out session is cut short at the time-out (see perform()).
    int code = perform(m_curl, static_cast<long>(m_timeouts.upload.count()), options, &cancel, sftp);
    if (code == CURLE_OK && sftp && closeWatch.failed)
        code = CURLE_UPLOAD_FAILED;
    if (code == CURLE_OK && sftp && !ctx.callbackFailed)
        code = confirmRemoteSize(url, size, deadline, cancel);
    closeConnections();
    if (ctx.callbackFailed)
        return Failed;
    return mapUploadResult(code);
}

int CurlHelper::confirmRemoteSize(std::string const& url, std::size_t size,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::function<bool()> const& cancel) const
{
    // Within what is left of the upload's time-out.
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return CURLE_OPERATION_TIMEDOUT;
    auto const options = [&](void* h) {
        CURL* c = handle(h);
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlHelper::discardWrite);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    };
    // Only on the upload's session: a unit may take one session per client.
    m_sockets->setRefuseNew(true);
    int const code = perform(m_curl, static_cast<long>(left.count()), options, &cancel, true);
    m_sockets->setRefuseNew(false);
    if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK || code == kCancelCheckFailed)
        return code;
    curl_off_t remote = -1;
    if (code != CURLE_OK || curl_easy_getinfo(handle(m_curl), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remote) != CURLE_OK)
        return CURLE_UPLOAD_FAILED; // the file could not be opened or its size read
    // libcurl 7.88 reports an SFTP file of 0 bytes as one of unknown size (-1): an empty file
    // that could be opened is what an empty upload leaves.
    if (remote == static_cast<curl_off_t>(size) || (size == 0 && remote == -1))
        return CURLE_OK;
    return CURLE_UPLOAD_FAILED;
}
