"""The state of one simulated unit and how it applies writes, as a unit would."""

import ipaddress
import struct
import time

import fleetfile
from objlist import ELEMENT_SIZE

# Per-request statuses (docs/varn-protocol.md; the same numbers as varnlib's unitstatus).
OK = 0
UNKNOWN_OBJECT = 1
WRONG_DATA_TYPE = 2
REFUSED = 3
BAD_VALUE = 4
MALFORMED = 5
UNSUPPORTED = 6

STATUS_NAMES = {OK: "ok", UNKNOWN_OBJECT: "unknown-object", WRONG_DATA_TYPE: "wrong-data-type",
                REFUSED: "refused", BAD_VALUE: "bad-value", MALFORMED: "malformed",
                UNSUPPORTED: "unsupported-operation"}


def encode_value(info, value, what):
    """A fleet-file value -> bytes of the object's data type (numbers big-endian, as on the wire)."""
    t = info.type
    if isinstance(value, dict) and "hex" in value:
        try:
            return bytes.fromhex(value["hex"])
        except ValueError:
            raise fleetfile.FleetFileError("%s: bad hex value" % what)
    if t == 1:
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, list):
            return bytes(value)
        raise fleetfile.FleetFileError("%s: %s wants a text or {\"hex\": ...}" % (what, info.mnemonic))
    if t in (2, 3):
        vals = value if isinstance(value, list) else [value]
        if not all(isinstance(v, int) for v in vals):
            raise fleetfile.FleetFileError("%s: %s wants integers" % (what, info.mnemonic))
        fmt = ">h" if t == 2 else ">i"
        try:
            return b"".join(struct.pack(fmt, v) for v in vals)
        except struct.error:
            raise fleetfile.FleetFileError("%s: %s value out of range" % (what, info.mnemonic))
    if t == 4:
        vals = value if isinstance(value, list) else [value]
        return b"".join(struct.pack(">f", float(v)) for v in vals)
    raise fleetfile.FleetFileError("%s: %s has no usable data type" % (what, info.mnemonic))


def int32_of(data):
    return struct.unpack_from(">i", data)[0] if len(data) >= 4 else None


class Unit:
    def __init__(self, cfg, objects, guard):
        self.cfg = cfg
        self.mac = cfg["mac"]
        self.mac_bytes = fleetfile.mac_bytes(self.mac)
        self.ip = cfg["ip"]
        self.netmask = cfg["netmask"]
        self.gateway = cfg["gateway"]
        self.olist = objects
        self.guard = guard
        self.values = {}            # id -> (type, bytes)
        self.pending = {}           # id -> bytes: network settings applied at the next reboot
        self.rebooting_until = 0.0
        self.reboots = 0
        self.root = None            # file-server root folder
        for mnemonic, value in cfg["objects"].items():
            info = objects.by_mnemonic.get(mnemonic)
            if info is None:
                raise fleetfile.FleetFileError("unit %s: unknown object %s" % (self.mac, mnemonic))
            self.values[info.id] = (info.type, encode_value(info, value, "unit " + self.mac))
        self._set_net_objects()

    # -- network settings -------------------------------------------------------------

    def _set_net_objects(self):
        ip_id = self.olist.id_of("NETHOST_IP")
        if ip_id is not None:
            self.values[ip_id] = (1, fleetfile.ip_settings_bytes(self.ip, self.netmask, self.gateway))
        r_id = self.olist.id_of("NETHOST_IP_R")
        red = self.cfg.get("redundant")
        if r_id is not None and red and r_id not in self.pending:
            p, s = red["primary"], red["secondary"]
            self.values[r_id] = (1, fleetfile.ip_settings_bytes(p["ip"], p["netmask"], p["gateway"])
                                 + fleetfile.ip_settings_bytes(s["ip"], s["netmask"], s["gateway"]))

    def redundant_mode(self):
        mid = self.olist.id_of("SYS_NETWORK_MODE_TARGET")
        v = self.values.get(mid)
        return bool(v and int32_of(v[1]) and int32_of(v[1]) > 0)

    def prefix(self):
        return ipaddress.IPv4Network("0.0.0.0/" + self.netmask).prefixlen

    # -- behaviour ---------------------------------------------------------------------

    def silent(self, now=None):
        if self.cfg["silent"]:
            return True
        return (now or time.monotonic()) < self.rebooting_until

    def value(self, oid):
        return self.values.get(oid)

    def value_by_mnemonic(self, mnemonic):
        oid = self.olist.id_of(mnemonic)
        return self.values.get(oid) if oid is not None else None

    def apply_write(self, oid, dtype, data):
        """Applies one Set request. Returns (status, effect) where effect is None,
        "reboot" (a valid SYS_RESET) or "changed" (a stored value changed)."""
        if oid == 0:
            return UNKNOWN_OBJECT, None
        info = self.olist.by_id.get(oid)
        if info is None:
            return UNKNOWN_OBJECT, None
        if dtype != info.type:
            return WRONG_DATA_TYPE, None
        size = ELEMENT_SIZE.get(dtype, 0)
        if size == 0 or len(data) % size != 0:
            return WRONG_DATA_TYPE, None
        if dtype != 1 and len(data) == 0:
            return BAD_VALUE, None
        if not info.writable or info.mnemonic in self.cfg["refuse_writes"]:
            return REFUSED, None
        if info.max_length and len(data) > info.max_length:
            return BAD_VALUE, None
        m = info.mnemonic
        if m == "SYS_RESET":
            if len(data) != 4 or int32_of(data) != self.guard:
                return BAD_VALUE, None
            return OK, "reboot"
        if m == "NETHOST_IP":
            if len(data) != 12 or not self._valid_settings(data):
                return BAD_VALUE, None
            self.pending[oid] = bytes(data)
            return OK, None
        if m == "NETHOST_IP_R":
            if len(data) != 24 or not self._valid_settings(data[:12]):
                return BAD_VALUE, None
            self.pending[oid] = bytes(data)
            return OK, None
        if m == "HTTP_AUTH_HASH" and len(data) != 16:
            return BAD_VALUE, None
        if m in ("HMI_BLINK_ENABLE", "SYS_NETWORK_MODE_TARGET", "HTTP_AUTH_ENABLE") \
                and (len(data) != 4 or int32_of(data) not in (0, 1)):
            return BAD_VALUE, None
        old = self.values.get(oid)
        self.values[oid] = (dtype, bytes(data))
        return OK, ("changed" if old != (dtype, bytes(data)) else None)

    @staticmethod
    def _valid_settings(data):
        try:
            ip = ipaddress.IPv4Address(bytes(data[0:4]))
            mask = ipaddress.IPv4Network("0.0.0.0/" + str(ipaddress.IPv4Address(bytes(data[4:8])))).netmask
        except ValueError:
            return False
        return not (ip.is_unspecified or ip.is_multicast or ip.is_loopback or mask.packed == b"\0\0\0\0")

    def finish_reboot(self):
        """Applies the network settings written before the reset. Returns the address the
        unit answers at from now on."""
        ip_id = self.olist.id_of("NETHOST_IP")
        r_id = self.olist.id_of("NETHOST_IP_R")
        if r_id in self.pending:
            self.values[r_id] = (1, self.pending.pop(r_id))
        if ip_id in self.pending:
            self.ip, self.netmask, self.gateway = fleetfile.parse_ip_settings(self.pending.pop(ip_id))
        if self.redundant_mode() and r_id in self.values and len(self.values[r_id][1]) >= 12:
            self.ip, self.netmask, self.gateway = fleetfile.parse_ip_settings(self.values[r_id][1][:12])
        self._set_net_objects()
        blink = self.olist.id_of("HMI_BLINK_ENABLE")
        if blink in self.values:
            self.values[blink] = (3, struct.pack(">i", 0))
        self.reboots += 1
        return self.ip

    def state(self):
        out = {"mac": self.mac, "ip": self.ip, "netmask": self.netmask, "gateway": self.gateway,
               "rebooting": time.monotonic() < self.rebooting_until, "reboots": self.reboots,
               "objects": {}}
        for oid, (t, data) in sorted(self.values.items()):
            info = self.olist.by_id.get(oid)
            name = info.mnemonic if info else "0x%X" % oid
            if t == 3 and len(data) == 4:
                out["objects"][name] = int32_of(data)
            elif t == 1 and name in ("NETHOST_IP", "NETHOST_IP_R", "HTTP_AUTH_HASH"):
                out["objects"][name] = data.hex()
            elif t == 1:
                out["objects"][name] = data.decode("utf-8", "replace")
            else:
                out["objects"][name] = data.hex()
        out["pending"] = {self.olist.by_id[k].mnemonic: v.hex() for k, v in self.pending.items()
                          if k in self.olist.by_id}
        return out
