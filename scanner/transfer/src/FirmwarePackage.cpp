#include "transfer/FirmwarePackage.h"

#include "varn_models/DeviceType.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace firmware {

namespace {

bool endsWith(std::string const& s, char const* tail)
{
    std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Text of a NUL-padded field: up to the first NUL, or the whole field.
std::string fieldText(std::uint8_t const* field, std::size_t width)
{
    auto const* end = static_cast<std::uint8_t const*>(std::memchr(field, 0, width));
    return std::string(reinterpret_cast<char const*>(field), end ? static_cast<std::size_t>(end - field) : width);
}

std::uint32_t bigEndian32(std::uint8_t const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

PackageKind packageKindOfPath(std::string const& path)
{
    if (path.size() > 5 && endsWith(path, ".fwpkg"))
        return PackageKind::MultiPackage;
    if (path.size() > 3 && endsWith(path, ".pkg"))
        return PackageKind::SinglePackage;
    if (path.size() > 3 && endsWith(path, ".tgz"))
        return PackageKind::CompressedPackage;
    return PackageKind::NotAPackage;
}

MultiPackageScan readMultiPackage(std::istream& in,
                                  std::function<std::uint8_t*(int type, std::uint32_t size)> const& payloadBuffer)
{
    MultiPackageScan scan;
    // How many bytes are left decides whether a payload is read at all: a size field
    // larger than the rest of the file never turns into an allocation.
    std::istream::pos_type const start = in.tellg();
    in.seekg(0, std::ios::end);
    std::istream::pos_type const end = in.tellg();
    if (start == std::istream::pos_type(-1) || end == std::istream::pos_type(-1)) {
        scan.truncated = true;
        return scan;
    }
    in.seekg(start);
    std::uint64_t remaining = static_cast<std::uint64_t>(end - start);

    if (remaining < multiFileHeaderSize) {
        scan.truncated = remaining > 0;
        return scan;
    }
    in.seekg(static_cast<std::streamoff>(multiFileHeaderSize), std::ios::cur);
    remaining -= multiFileHeaderSize;

    std::array<std::uint8_t, multiRecordHeaderSize> header{};
    while (remaining > 0) {
        if (remaining < multiRecordHeaderSize || !in.read(reinterpret_cast<char*>(header.data()), header.size())) {
            scan.truncated = true;
            break;
        }
        remaining -= multiRecordHeaderSize;
        ++scan.records;

        std::string const model = fieldText(header.data() + 8, 8);
        std::string const tag = fieldText(header.data() + 20, 4);
        std::uint32_t const size = bigEndian32(header.data() + 28);
        if (size > remaining) {
            scan.truncated = true;
            break;
        }

        int const type = tq::varn::deviceTypeFromModelName(model);
        bool keep = type != 0;
        if (type == tq::varn::VP8 || type == tq::varn::VR7)
            keep = tag == "TGZ";

        if (keep) {
            std::uint8_t* dest = payloadBuffer(type, size);
            if (size > 0 && (!dest || !in.read(reinterpret_cast<char*>(dest), size))) {
                scan.truncated = true;
                break;
            }
            ++scan.stored;
        } else if (size > 0) {
            in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
            if (!in) {
                scan.truncated = true;
                break;
            }
        }
        remaining -= size;
    }
    return scan;
}

bool singlePackageMatchesType(std::uint8_t const* data, std::size_t size, int expectedType)
{
    // Only the first 48 bytes matter; missing ones count as NUL bytes.
    std::array<std::uint8_t, 48> header{};
    if (data && size)
        std::memcpy(header.data(), data, std::min(size, header.size()));
    if (std::memcmp(header.data() + 8, "INFO", 4) != 0)
        return false;
    int const type = tq::varn::deviceTypeFromModelName(fieldText(header.data() + 16, 32));
    return type != 0 && type == expectedType;
}

}  // namespace firmware
