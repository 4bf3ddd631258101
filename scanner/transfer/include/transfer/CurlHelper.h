#pragma once
// The scanner's client of the units' FTP and SFTP file servers, on libcurl's easy interface.
//
// Easy handles are reset before every operation. A CurlHelper keeps two: one for wildcard
// requests (listings, pattern downloads) and one for all others, because libcurl 7.88 leaks
// every listed entry of a wildcard request made on a handle that once served another kind.
// Yet it never holds two connections to a server (units may take one session per client):
// both handles share one connection cache, so a listing, the walk over its entries and the
// deletions or downloads after it run on one session. Only uploads use a session of their
// own: an upload closes the kept session first, opens a fresh one and closes it at its end.
// A session the server refuses before the login (a 421 greeting: a unit still counts the
// one just closed) is asked for again after a short pause, within the request's time-out;
// refused until the time-out ends, the request is TimedOut. A 421 that answers a command
// (DELE, STOR, RETR, LIST: the command may have run) is never asked again: Failed.
//
// Time-outs and closing: every request is bounded by its time-out (Timeouts), the server's
// replies included (CURLOPT_SERVER_RESPONSE_TIMEOUT on every handle). Closing a session
// (QUIT, and waiting for its reply) is bounded apart: closeBound (0.5 s), after which the
// connection is dropped without the reply. libcurl ends an SFTP session that timed out inside
// the request itself (for a server that no longer answers: a second or more, after which
// libcurl 7.88 would leave the session allocated), so an SFTP upload's connection is dropped
// as soon as its time-out has passed: that end fails at once and the session is freed, and
// the upload is TimedOut whatever libcurl then reports (it takes a failed close for a
// success). So no operation outlasts its time-out by more than closeBound (an upload closes
// up to two sessions: 2 x closeBound), and the destructor takes at most closeBound.
//
// Cancel: setCancelCheck() gives a function asked throughout every request of the helper
// (while libcurl waits on the server, between the pauses of a refused session, before a
// close); once it answers true, the request in progress ends with Aborted at once, kept
// sessions are dropped without QUIT, and every later request is Aborted before it sends
// anything. Uploads also take a cancel function of their own.
//
// Requests run through one multi handle of the CurlHelper's own (both easy handles share its
// connection cache) with waits of at most 10 ms: libcurl 7.88's own loop in curl_easy_perform
// waits up to a whole second when a request has nothing to wait on, which happens when a
// passive-mode reply is read at once on a kept connection (the data connection then starts
// only after that second). The multi handle is made by the first request and freed to close
// the kept sessions; the request after a close makes another. The close bound is kept by one
// thread for the whole process, not one per close: it is made at the first close that has a
// session to end, and kept until the process ends.
//
// Threads: a CurlHelper belongs to the thread that created it, and its operations run
// synchronously on that thread; several may run at once on different threads once
// globalInit() has run. Every request sets CURLOPT_NOSIGNAL and allows only ftp:// and
// sftp://.
//
// SFTP uploads are confirmed: libcurl 7.88 reports an upload whose close the server answered
// with a failure as done, so the close's outcome is taken from libcurl's messages (handed to
// a function that looks for that one message and keeps nothing), and after the close the
// remote file's size is asked for on the upload's own session (a body-less request; no second
// session is opened for it) within the upload's time-out. A failed close, or a size that
// differs or cannot be read, fails the upload.
//
// Errors: every operation returns a Result. Ok; NotInitialized (the object has no easy
// handles: globalInit() missing or failed); TimedOut (the request's time-out, see Timeouts,
// ran out, or the server refused every session before the login until then); Aborted (a
// cancel function said so); Failed (anything else: refused login, missing folder or file,
// a 421 answering a command, a local write that failed, an SFTP upload not confirmed as
// above); uploads also AccessDenied (the server refused the change into the folder, or an
// SFTP permission error; an FTP server's 550 to STOR is Failed).
//
// Names a server lists are used as local names only when isSafeRemoteName() accepts them;
// others are left out of listings and downloads. No operation logs anything, and
// libcurl's verbose output is never shown (the login is a secret): an SFTP upload turns it on
// only into the function that watches for the failed close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CurlHelper {
public:
    enum Result : int {
        Ok = 0,
        NotInitialized = 1,
        TimedOut = 2,
        Failed = 3,
        Aborted = 4,      // a cancel function (setCancelCheck, or an upload's own) asked to stop
        AccessDenied = 5, // uploads only: the server refused the target
    };

    struct ListResult {
        Result result = Failed;
        std::vector<std::string> files;   // regular files, in the server's order
        std::vector<std::string> folders; // sub-folders with names of 3 or more characters
    };

    // Time-outs for whole requests; the defaults are the scanner's.
    struct Timeouts {
        std::chrono::milliseconds transfer{10000}; // listings, downloads, deletions
        std::chrono::milliseconds upload{180000};
    };

    // The units' factory login ("user:password"). The scanner keeps the login in its
    // settings with this value as default and hands it over with setCredentials().
    static std::string defaultCredentials();
    // Sets the login used by CurlHelper objects created afterwards (any thread; guarded).
    static void setCredentials(std::string const& userColonPassword);

    // libcurl's process-wide set-up and tear-down: globalInit() once, on the main thread,
    // before the first CurlHelper (0 on success, else libcurl's error code);
    // globalCleanup() after the last one is gone.
    static int globalInit();
    static void globalCleanup();

    // Takes a copy of the login (the process-wide one, or the one given); isValid() tells
    // whether the easy handles could be made.
    CurlHelper();
    explicit CurlHelper(std::string userColonPassword);
    // Wipes its copy of the login.
    ~CurlHelper();
    CurlHelper(CurlHelper const&) = delete;
    CurlHelper& operator=(CurlHelper const&) = delete;

    bool isValid() const { return m_curl != nullptr && m_wildcardCurl != nullptr; }
    void setTimeouts(Timeouts const& t) { m_timeouts = t; }
    Timeouts const& timeouts() const { return m_timeouts; }
    // The function asked throughout every request (see Cancel above), and by the destructor
    // (what it refers to must outlive the helper); empty: none. It runs on the helper's
    // thread; one that throws counts as a cancel (nothing is thrown through libcurl).
    void setCancelCheck(std::function<bool()> cancel) { m_cancel = std::move(cancel); }

    // How long closing a session may take before the connection is dropped without the
    // server's reply to QUIT.
    static constexpr std::chrono::milliseconds closeBound{500};

    // Deletes `fileName` in the FTP folder `folderUrl` (ends in '/'): a folder request
    // without body, with DELE as a post-transfer command, so it runs after the change into
    // the folder. Bounded by the transfer time-out.
    Result deleteFile(std::string const& folderUrl, std::string const& fileName) const;

    // Downloads every regular file matching `url` (folder URL + file name pattern, libcurl
    // wildcard matching) into `localFolder` (ends in '/', created with its parents when
    // missing). A failed local write or close fails the request (Failed). On failure the file
    // being written is removed, as by downloadFile (the files before it, whole, stay).
    Result downloadFiles(std::string const& url, std::string const& localFolder) const;

    // Downloads the one file `fileName` (a literal name, escaped here) of the FTP folder
    // `folderUrl` into `localFolder` + `fileName` with one RETR. On failure no partial file
    // is left behind.
    Result downloadFile(std::string const& folderUrl, std::string const& fileName,
                        std::string const& localFolder) const;

    // Lists the FTP folder `folderUrl` (ends in '/') with a wildcard request that skips the
    // contents. An existing empty folder is Ok with empty lists (a pattern that matched
    // nothing is confirmed by entering the folder); a missing one is Failed.
    ListResult listDirectory(std::string const& folderUrl) const;

    // Where an upload's bytes come from: `size` bytes, copied piece by piece into libcurl's
    // buffer by `read(offset, dest, n)` (the n bytes at offset to dest; false when they could
    // not be read, which ends the upload with Failed). It runs on the uploading thread, with
    // growing offsets; a source that several uploads read at once must allow reads from
    // several threads (explicit offsets, no shared position).
    struct UploadSource {
        std::size_t size = 0;
        std::function<bool(std::size_t offset, std::uint8_t* dest, std::size_t n)> read;
    };

    // Uploads the source's bytes as `fileName` into `folderUrl` (ftp:// or sftp://) on a
    // fresh connection (STOR, or an SFTP write confirmed as under "SFTP uploads" above),
    // bounded by the upload time-out. The source is read until the call returns. `cancel` is
    // asked per chunk and while waiting on the server (true: stop, Aborted); `progress` gets
    // the count of bytes handed to libcurl so far, on every read of libcurl (chunks of at
    // most 64 KiB, then a last read that repeats the total: about 3,200 calls for 200 MiB; an
    // empty upload reports 0). Callers that show a percentage compute it. Both run on the
    // calling thread and may be empty; one that throws, or a source's read that throws, ends
    // the upload with Failed (nothing is thrown through libcurl). Sources of 2^31 bytes or
    // more are refused (Failed) before anything is sent.
    Result uploadFrom(std::string const& folderUrl, std::string const& fileName, UploadSource const& source,
                      std::function<bool()> cancel, std::function<void(int)> progress) const;

    // The same for `size` bytes at `data`, read in place (memcpy) until the call returns.
    Result uploadBytes(std::string const& folderUrl, std::string const& fileName, std::uint8_t const* data,
                       std::size_t size, std::function<bool()> cancel, std::function<void(int)> progress) const;

    // The same for a byte buffer with size() and either read(offset, dest, n), through which
    // it is read (basekit::FileSnapshot: pread from its sealed memory file, on virtual
    // machines far cheaper than a first copy through a mapping), or contiguous data()
    // (basekit::DataBuffer, std::string, a span), read in place.
    template <class Buffer>
    Result uploadData(std::string const& folderUrl, std::string const& fileName, Buffer const& data,
                      std::function<bool()> cancel, std::function<void(int)> progress) const
    {
        if constexpr (requires(std::size_t n, std::uint8_t * dest) { data.read(n, dest, n); }) {
            UploadSource const source{data.size(), [&data](std::size_t offset, std::uint8_t* dest, std::size_t n) {
                                          return static_cast<bool>(data.read(offset, dest, n));
                                      }};
            return uploadFrom(folderUrl, fileName, source, std::move(cancel), std::move(progress));
        } else {
            return uploadBytes(folderUrl, fileName, reinterpret_cast<std::uint8_t const*>(data.data()), data.size(),
                               std::move(cancel), std::move(progress));
        }
    }

    // One path segment (a file or folder name) percent-encoded for a URL.
    static std::string escapeUrlName(std::string const& name);
    // A literal name as a libcurl wildcard pattern: '\\', '[', ']' and '*' escaped.
    // Empty when the name cannot be written as a pattern in a URL ('?', '#', '%', spaces,
    // control bytes and other bytes a URL does not carry raw: libcurl would take '?' as the
    // start of the URL's query, not as a pattern character).
    static std::string escapePatternName(std::string const& name);
    // Whether a name given by a server may be used as a local file or folder name: not
    // empty, not "." or "..", and without '/', '\\', NUL or other control bytes.
    static bool isSafeRemoteName(char const* name);

    // Largest upload accepted.
    static constexpr std::size_t maxUploadSize = 0x7FFFFFFF;

    // What listChunkBegin fills.
    struct ListContext {
        std::vector<std::string>* files;
        std::vector<std::string>* folders;
        int entries = 0; // every entry the server listed, also the ones left out
    };

    // The callbacks handed to libcurl.
    static long downloadChunkBegin(void const* transferInfo, void* context, int remains);
    static long downloadChunkEnd(void* context);
    static std::size_t downloadWrite(char* data, std::size_t size, std::size_t count, void* context);
    static long listChunkBegin(void const* transferInfo, void* lists, int remains);
    static std::size_t discardWrite(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t uploadRead(char* dest, std::size_t size, std::size_t count, void* context);

private:
    struct DownloadContext;
    struct UploadContext;
    struct Sockets;
    struct CancelCheck;

    void* resetFor(void* handle, long timeoutMs) const;
    // Closes the connections the helper keeps (before and after an upload, at its end),
    // within closeBound; without QUIT once cancelled. Frees the multi handle.
    void closeConnections() const;
    // Ends every connection of the helper at once (shutdown of its sockets): a wait for the
    // server in progress ends.
    void dropConnections() const;
    // Resets `handle`, has `setOptions` set the request up on it and runs it to its end:
    // a CURLcode. A session refused before the login is asked for again (set up anew)
    // within `timeoutMs`. `requestCancel` (may be null) is asked besides the helper's own.
    // `dropAtTimeOut`: the helper's connections are shut down once `timeoutMs` has passed, so
    // that libcurl's end of the session (inside the request for SFTP) fails at once; a request
    // that then fails is TimedOut.
    int perform(void* handle, long timeoutMs, std::function<void(void*)> const& setOptions,
                std::function<bool()> const* requestCancel = nullptr, bool dropAtTimeOut = false) const;
    int performAskingAgain(void* handle, std::chrono::steady_clock::time_point deadline, long timeoutMs,
                           std::function<void(void*)> const& setOptions,
                           std::function<bool()> const* requestCancel) const;
    int performOnce(void* handle, CancelCheck& cancel) const;
    // After an SFTP upload, on its session (no new connection is opened): asks for the remote
    // file's size, within what is left until `deadline`. CURLE_OK when it is `size`;
    // CURLE_UPLOAD_FAILED when it differs or cannot be read; a time-out or cancel as such.
    int confirmRemoteSize(std::string const& url, std::size_t size, std::chrono::steady_clock::time_point deadline,
                          std::function<bool()> const& cancel) const;
    bool cancelRequested() const;
    bool folderExists(std::string const& folderUrl) const;

    void* m_curl = nullptr;          // CURL*: deletions, single downloads, uploads
    void* m_wildcardCurl = nullptr;  // CURL*: listings and pattern downloads
    mutable void* m_multi = nullptr; // CURLM*: runs the requests of both; keeps the connection; freed to close it
    std::string m_credentials;
    Timeouts m_timeouts;
    std::function<bool()> m_cancel;
    std::unique_ptr<Sockets> m_sockets; // every socket libcurl opened for this helper and did not close yet
};
