#pragma once
// The three firmware package files the updater accepts, told apart by extension:
//   ".fwpkg"  several packages, one per device type, each behind a 32-byte record header;
//   ".pkg"    one package, uploaded whole; its header names the model it is for;
//   ".tgz"    one compressed package, uploaded whole and not examined.
// Multi-byte numbers are big-endian. The scanner only reads these files. Everything here
// is reentrant and runs on the calling thread; package files are outside input (a
// libFuzzer target covers the readers), and no reader trusts a size field: nothing is
// allocated for a payload that does not lie wholly inside the file.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <string>

namespace firmware {

enum class PackageKind { NotAPackage, MultiPackage, SinglePackage, CompressedPackage };

// Decided on the path's last characters, byte for byte and case-sensitive.
PackageKind packageKindOfPath(std::string const& path);

// Sizes of the multi-package layout.
inline constexpr std::size_t multiFileHeaderSize = 16;
inline constexpr std::size_t multiRecordHeaderSize = 32;

// The largest payload the updater can use: uploads of 2^31 bytes or more are refused
// (CurlHelper::maxUploadSize).
inline constexpr std::uint32_t maxPayloadSize = 0x7FFFFFFF;

struct MultiPackageScan {
    int records = 0;        // complete record headers read
    int stored = 0;         // payloads handed to the store
    bool truncated = false; // a record header or payload ran past the end of the file
    bool oversized = false; // reading stopped at a kept record larger than maxPayloadSize
};

// Reads the records of a multi-package stream (positioned at its start). For every record
// whose payload is kept, `payloadBuffer(type, size)` must return room for `size` bytes
// (the store's buffer for that type, resized); the payload is read into it. A record for
// an unknown model is stepped over, and so is one for a VP-8 or VR-7 unless its kind tag
// is "TGZ". Reading stops at the end of the stream, before a record whose payload would
// run past it, and before a kept record larger than maxPayloadSize: no buffer is asked
// for then.
MultiPackageScan readMultiPackage(std::istream& in,
                                  std::function<std::uint8_t*(int type, std::uint32_t size)> const& payloadBuffer);

// readMultiPackage on the file at `path`, which must be a regular file: a FIFO, a device
// or a folder is refused (false) without waiting on it, as basekit::readFile does.
bool readMultiPackagePath(std::string const& path,
                          std::function<std::uint8_t*(int type, std::uint32_t size)> const& payloadBuffer,
                          MultiPackageScan& scan);

// Fills `store` (a map from device type bit to a byte buffer with resize() and data(),
// basekit::DataBuffer in the scanner) from the multi-package file at `path`. The store is
// emptied first; a later record for a type replaces an earlier one. False (and an empty
// store) when the file cannot be opened or is not a regular file, or when a record the
// updater would use is larger than an upload may be.
template <class Store>
bool readMultiPackageFile(std::string const& path, Store& store, MultiPackageScan* scan = nullptr)
{
    store.clear();
    MultiPackageScan s;
    bool const opened = readMultiPackagePath(
        path,
        [&store](int type, std::uint32_t size) {
            auto& buffer = store[type];
            buffer.resize(size);
            return reinterpret_cast<std::uint8_t*>(buffer.data());
        },
        s);
    if (scan)
        *scan = s;
    if (!opened || s.oversized) {
        store.clear();
        return false;
    }
    return true;
}

// Header of a single package: bytes 8..11 are "INFO", bytes 16..47 the model name, padded
// with NUL bytes. True when the name is a known model whose type is `expectedType`. Reads
// only those header bytes; a package shorter than its header is judged by the bytes it has.
bool singlePackageMatchesType(std::uint8_t const* data, std::size_t size, int expectedType);

template <class Buffer>
bool singlePackageMatchesType(Buffer const& package, int expectedType)
{
    return singlePackageMatchesType(reinterpret_cast<std::uint8_t const*>(package.data()), package.size(),
                                    expectedType);
}

} // namespace firmware
