#include "varn_models/DeviceAnswer.h"

#include "varnlib/ObjectList.h"

#include <mutex>
#include <optional>
#include <string>

namespace tq::varn::answers {

std::array<std::string_view, ObjectCount> const RequestedMnemonics = {
    "DEV_TYPE",         "DEV_UNIT_NAME",  "DEV_NAME",         "DEV_PKG_VER",
    "DEV_PKG_TAG",      "DEV_SERIAL",     "HMI_BLINK_ENABLE", "SYS_NETWORK_MODE_TARGET",
    "HTTP_AUTH_ENABLE", "HTTP_AUTH_HASH", "LYT_CURRENT",      "LYT_NAME",
    "PRS_CURRENT",      "PRS_NAME",       "CFG_CURRENT",      "CFG_NAME",
    "NETHOST_IP",       "NETHOST_IP_R",   "SEC_PASS_ENABLE",  "SEC_PIN_ENABLE",
    "DEV_ATTRIBUTES",
};

namespace {

// Positions in RequestedMnemonics.
enum Obj : std::size_t {
    DevType,
    DevUnitName,
    DevName,
    DevPkgVer,
    DevPkgTag,
    DevSerial,
    HmiBlinkEnable,
    SysNetworkModeTarget,
    HttpAuthEnable,
    HttpAuthHash,
    LytCurrent,
    LytName,
    PrsCurrent,
    PrsName,
    CfgCurrent,
    CfgName,
    NethostIp,
    NethostIpR,
    SecPassEnable,
    SecPinEnable,
    DevAttributes,
};

// Reads of one unit's values: a missing object, another data type or too few bytes give the
// read's default; nothing here throws.
class UnitReader {
public:
    UnitReader(ObjectIds const& ids, ObjectValues const& values)
        : m_ids(ids)
        , m_values(values)
    {}

    DataBuffer const* find(Obj obj) const
    {
        auto it = m_values.find(m_ids[obj]);
        return it == m_values.end() ? nullptr : &it->second;
    }
    int integer(Obj obj) const
    {
        auto const* v = find(obj);
        return v == nullptr ? 0 : v->int32At(0).value_or(0);
    }
    std::optional<bool> flag(Obj obj) const
    {
        auto const* v = find(obj);
        if (v == nullptr)
            return std::nullopt;
        auto n = v->int32At(0);
        if (!n || *n == NoValue)
            return std::nullopt;
        return *n > 0;
    }
    // The text (up to its first NUL byte) into `out`, whose storage is reused.
    void assignText(std::string& out, Obj obj) const
    {
        auto const* v = byteValue(obj);
        if (v == nullptr) {
            out.clear();
            return;
        }
        auto const* bytes = reinterpret_cast<char const*>(v->data());
        std::size_t n = 0;
        while (n < v->size() && bytes[n] != 0)
            ++n;
        out.assign(bytes, n);
    }
    // The bytes into `out`, whose storage is reused.
    void assignBytes(std::vector<std::uint8_t>& out, Obj obj) const
    {
        auto const* v = byteValue(obj);
        if (v == nullptr) {
            out.clear();
            return;
        }
        out.assign(v->data(), v->data() + v->size());
    }
    // A Byte value in place (null when missing or of another type).
    DataBuffer const* byteValue(Obj obj) const
    {
        auto const* v = find(obj);
        return v == nullptr || v->type() != DataType::Byte ? nullptr : v;
    }

private:
    ObjectIds const& m_ids;
    ObjectValues const& m_values;
};

} // namespace

ObjectIds resolveIds(bool* allResolved)
{
    ObjectIds ids{};
    bool all = true;
    for (std::size_t i = 0; i < RequestedMnemonics.size(); ++i) {
        auto [error, id] = objectlist::mnemonicToId(RequestedMnemonics[i]);
        ids[i] = id;
        all = all && error == Error::Ok;
    }
    if (allResolved != nullptr)
        *allResolved = all;
    return ids;
}

// The process-wide list of requested ids, resolved once. A list resolved before the object
// list was loaded is not kept, so that a later call can still resolve it properly.
std::vector<std::uint32_t> requestedObjectIds()
{
    static std::mutex mutex;
    static std::vector<std::uint32_t> cached;
    std::lock_guard lock(mutex);
    if (!cached.empty())
        return cached;
    bool all = false;
    ObjectIds ids = resolveIds(&all);
    std::vector<std::uint32_t> list(ids.begin(), ids.end());
    if (all)
        cached = list;
    return list;
}

// The fields an answer carries (everything but macAddress, ipAddress and, for known units,
// type and serial number).
DiscoveredDevice readDevice(ObjectIds const& ids, ObjectValues const& values, adapters::MacAddress const& mac,
                            adapters::IPAddress const& ip, bool newRecord)
{
    DiscoveredDevice d;
    readDeviceInto(ids, values, mac, ip, newRecord, d);
    return d;
}

void readDeviceInto(ObjectIds const& ids, ObjectValues const& values, adapters::MacAddress const& mac,
                    adapters::IPAddress const& ip, bool newRecord, DiscoveredDevice& d)
{
    UnitReader const r(ids, values);
    d.macAddress = mac;
    d.type = r.integer(DevType);
    if (newRecord)
        r.assignText(d.serialNumber, DevSerial);
    else
        d.serialNumber.clear();
    r.assignText(d.modelName, DevName);
    r.assignText(d.unitName, DevUnitName);
    d.currentLayout = r.integer(LytCurrent);
    r.assignText(d.layoutName, LytName);
    d.currentPreset = r.integer(PrsCurrent);
    r.assignText(d.presetName, PrsName);
    d.currentConfig = r.integer(CfgCurrent);
    r.assignText(d.configName, CfgName);
    d.ipAddress = ip;
    if (auto const* v = r.byteValue(NethostIp))
        d.ipSettings = IpSettings::fromBytes(v->data(), v->size());
    else
        d.ipSettings = IpSettings();
    if (auto const* v = r.byteValue(NethostIpR))
        d.redundantIpSettings = RedundantIpSettings::fromBytes(v->data(), v->size());
    else
        d.redundantIpSettings = RedundantIpSettings();
    r.assignText(d.firmwareVersion, DevPkgVer);
    r.assignText(d.firmwareTag, DevPkgTag);
    d.identifyActive = r.integer(HmiBlinkEnable) > 0;
    d.redundantMode = r.flag(SysNetworkModeTarget);
    d.httpAuthEnabled = r.flag(HttpAuthEnable);
    r.assignBytes(d.httpAuthHash, HttpAuthHash);
    d.passwordProtectionEnabled = r.flag(SecPassEnable);
    d.pinProtectionEnabled = r.flag(SecPinEnable);

    FirmwareVersion const version = FirmwareVersion::parse(d.firmwareVersion);
    if (version < HttpAuthFirstVersion)
        d.httpAuthEnabled.reset();
    d.hasWebInterface = hasWebInterfaceFor(d.type, version, r.integer(DevAttributes));
}

} // namespace tq::varn::answers
