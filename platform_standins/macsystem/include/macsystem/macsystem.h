#pragma once

// Linux stand-ins for the macOS services that the macOS back ends use: the
// SystemConfiguration dynamic store with its keys and values (Core Foundation
// strings, arrays, dictionaries and booleans), the run loop, IOKit service
// notifications on a dispatch queue, the BSD interface list with the media ioctl,
// Foundation's search paths, temporary folder, main bundle, file manager and
// process info, and macOS thread naming.
//
// Each call keeps the shape and the ownership rules of the call it replaces
// (Create/Copy results are released with CFRelease, Get results are borrowed,
// IOServiceAddMatchingNotification consumes one reference of its matching
// dictionary, a drained iterator arms its notification), so that the back ends'
// own code stays the same on every system. On Linux only the scripted fake of
// macsystem/Fake.h implements them: no Linux program runs the macOS back ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::macsystem {

// ---- Core Foundation ----

struct CFObject;
using CFTypeRef = CFObject const*;
using CFStringRef = CFTypeRef;
using CFArrayRef = CFTypeRef;
using CFDictionaryRef = CFTypeRef;
using CFMutableDictionaryRef = CFTypeRef;
using CFBooleanRef = CFTypeRef;
using CFNumberRef = CFTypeRef;
using CFPropertyListRef = CFTypeRef;
using CFAllocatorRef = void const*;
using CFTypeID = unsigned long;
using CFIndex = long;
using Boolean = bool;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

using CFStringEncoding = std::uint32_t;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFNumberGetTypeID();

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object); // a null object is a fault, as on macOS

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, char const* text, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef text); // UTF-16 units
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a terminating NUL; false when it does not fit.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

struct CFArrayCallBacks {};
extern CFArrayCallBacks const kCFTypeArrayCallBacks;
// The values are retained by the array.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, CFTypeRef const* values, CFIndex count,
                         CFArrayCallBacks const* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index); // borrowed

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key); // borrowed, null when absent

Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- Run loop ----

struct CFRunLoop;
using CFRunLoopRef = CFRunLoop*;
using CFRunLoopSourceRef = CFTypeRef;
using CFRunLoopMode = CFStringRef;
extern CFRunLoopMode const kCFRunLoopCommonModes;
extern CFRunLoopMode const kCFRunLoopDefaultMode;

struct CFRunLoopSourceContext {
    CFIndex version = 0;
    void* info = nullptr;
    void const* (*retain)(void const* info) = nullptr;
    void (*release)(void const* info) = nullptr;
    CFStringRef (*copyDescription)(void const* info) = nullptr;
    Boolean (*equal)(void const* info1, void const* info2) = nullptr;
    unsigned long (*hash)(void const* info) = nullptr;
    void (*schedule)(void* info, CFRunLoopRef runLoop, CFRunLoopMode mode) = nullptr;
    void (*cancel)(void* info, CFRunLoopRef runLoop, CFRunLoopMode mode) = nullptr;
    void (*perform)(void* info) = nullptr;
};

CFRunLoopRef CFRunLoopGetCurrent(); // borrowed: the calling thread's run loop
// The run loop retains the source.
void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode mode);
// Runs the calling thread's loop until it is stopped; returns at once when the loop
// has no source. A stop request made while the loop is not running is lost.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef runLoop);
void CFRunLoopWakeUp(CFRunLoopRef runLoop);
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
// Marks the source ready: its perform runs on the next turn of a loop holding it,
// also when the loop only starts running later.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);

// ---- SystemConfiguration: the dynamic store ----

using SCDynamicStoreRef = CFTypeRef;
using SCDynamicStoreCallBack = void (*)(SCDynamicStoreRef store, CFArrayRef changedKeys, void* info);
struct SCDynamicStoreContext {
    CFIndex version = 0;
    void* info = nullptr;
    void const* (*retain)(void const* info) = nullptr;
    void (*release)(void const* info) = nullptr;
    CFStringRef (*copyDescription)(void const* info) = nullptr;
};

// Null when the configuration daemon cannot be reached.
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
// The keys that match the regular expression; null on failure.
CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern);
// The key's value (usually a dictionary); null when the key has none.
CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key);
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys, CFArrayRef patterns);
CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef allocator, SCDynamicStoreRef store, CFIndex order);
// The format with each "%@" replaced by the argument's text (one argument form).
CFStringRef SCDynamicStoreKeyCreate(CFAllocatorRef allocator, CFStringRef format, CFStringRef argument);

// ---- IOKit and dispatch ----

using kern_return_t = int;
using mach_port_t = std::uint32_t;
using io_object_t = std::uint32_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr mach_port_t MACH_PORT_NULL = 0;

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);
struct DispatchQueue;
using dispatch_queue_t = DispatchQueue*;
constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;

constexpr char const* kIOMatchedNotification = "IOServiceMatched";
constexpr char const* kIOTerminatedNotification = "IOServiceTerminate";

using dispatch_queue_attr_t = void*;
constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags); // not released
dispatch_queue_t dispatch_queue_create(char const* label, dispatch_queue_attr_t attributes);
void dispatch_set_target_queue(dispatch_queue_t queue, dispatch_queue_t target);
// Runs work on the queue and returns once it has run: on a serial queue, everything
// queued before it has finished by then.
void dispatch_sync_f(dispatch_queue_t queue, void* context, void (*work)(void*));
void dispatch_retain(dispatch_queue_t queue);
// Drops one reference and returns at once, never waiting for the queue's work. The
// queue is freed when its last reference has gone: blocks queued on it, and a
// notification port set to it, hold references of their own. Releasing the global
// queue does nothing.
void dispatch_release(dispatch_queue_t queue);

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort); // null on failure
void IONotificationPortDestroy(IONotificationPortRef port);
void IONotificationPortSetDispatchQueue(IONotificationPortRef port, dispatch_queue_t queue);
CFMutableDictionaryRef IOServiceMatching(char const* className);
// Consumes one reference of matching. The iterator lists the services at hand
// (matched) or none (terminated); the callback comes only once it has been drained.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef port, char const* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* iterator);
io_object_t IOIteratorNext(io_iterator_t iterator); // 0 when drained
kern_return_t IOObjectRelease(io_object_t object);

// An autorelease pool scope.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(AutoreleasePool const&) = delete;
    AutoreleasePool& operator=(AutoreleasePool const&) = delete;
};

// ---- BSD interface list and the media ioctl ----

constexpr std::uint8_t AF_LINK = 18;
constexpr int MAC_AF_INET = 2;
constexpr int MAC_SOCK_DGRAM = 2;
constexpr std::size_t IFNAMSIZ = 16;
// _IOWR('i', 56, struct ifmediareq): the parameter's length (44) sits in the number.
constexpr unsigned long SIOCGIFMEDIA = 0xc02c6938ul;
// The length of the parameter an ioctl request number encodes (IOCPARM_LEN).
constexpr std::size_t ioctlParameterLength(unsigned long request)
{
    return (request >> 16) & 0x1fffu;
}

struct sockaddr {
    std::uint8_t sa_len;
    std::uint8_t sa_family;
    char sa_data[14];
};

// The link-level address: the interface name (sdl_nlen bytes), then the address
// (sdl_alen bytes) in sdl_data, which runs on past its declared size when needed.
struct sockaddr_dl {
    std::uint8_t sdl_len;
    std::uint8_t sdl_family;
    std::uint16_t sdl_index;
    std::uint8_t sdl_type;
    std::uint8_t sdl_nlen;
    std::uint8_t sdl_alen;
    std::uint8_t sdl_slen;
    char sdl_data[12];
};

inline unsigned char const* LLADDR(sockaddr_dl const* s)
{
    return reinterpret_cast<unsigned char const*>(s) + offsetof(sockaddr_dl, sdl_data) + s->sdl_nlen;
}

struct ifaddrs {
    ifaddrs* ifa_next;
    char* ifa_name;
    unsigned int ifa_flags;
    sockaddr* ifa_addr;
    sockaddr* ifa_netmask;
    sockaddr* ifa_dstaddr;
    void* ifa_data;
};

// Declared under 4-byte packing, as in <net/if.h>: the list pointer follows the
// counts directly, without padding (44 bytes on a 64-bit system, not 48).
#pragma pack(push, 4)
struct ifmediareq {
    char ifm_name[IFNAMSIZ];
    int ifm_current;
    int ifm_mask;
    int ifm_status;
    int ifm_active;
    int ifm_count;
    int* ifm_ulist;
};
#pragma pack(pop)
static_assert(sizeof(ifmediareq) == ioctlParameterLength(SIOCGIFMEDIA),
              "struct ifmediareq must have the size its ioctl number encodes");

int getifaddrs(ifaddrs** list); // 0, or -1 on failure
void freeifaddrs(ifaddrs* list);
int socket(int domain, int type, int protocol);           // -1 on failure
int ioctl(int fd, unsigned long request, void* argument); // -1 on failure
int close(int fd);

// ---- Foundation ----

enum NSSearchPathDirectory : unsigned long {
    NSDocumentDirectory = 9,
    NSCachesDirectory = 13,
    NSApplicationSupportDirectory = 14,
};
enum NSSearchPathDomainMask : unsigned long {
    NSUserDomainMask = 1,
    NSLocalDomainMask = 2,
};

// Paths in UTF-8; empty when the folder is unknown.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde);
std::string NSTemporaryDirectory();

// [NSBundle mainBundle] and the parts of it that basekit reads.
class Bundle {
public:
    static Bundle* mainBundle();
    std::optional<std::string> bundleIdentifier() const;
    std::string bundlePath() const;   // outside a bundle: the executable's folder
    std::string resourcePath() const; // Contents/Resources inside a bundle
    std::optional<std::string> objectForInfoDictionaryKey(std::string const& key) const; // string values only

private:
    Bundle() = default;
};

// [NSFileManager defaultManager].
class FileManager {
public:
    static FileManager* defaultManager();
    bool fileExistsAtPath(std::string const& path) const; // file or folder

private:
    FileManager() = default;
};

// [NSProcessInfo processInfo].
class ProcessInfo {
public:
    static ProcessInfo* processInfo();
    std::string processName() const;

private:
    ProcessInfo() = default;
};

// ---- Threads ----

// The macOS form: names the calling thread only. 0, or ENAMETOOLONG for a name of
// 64 bytes or more (the thread keeps its name then).
int pthread_setname_np(char const* name);

} // namespace tq::macsystem
