"""Reading and checking fleet files (JSON), see tools/fleet/README.md.

As a command, it counts a fleet file's units as the simulator reads them (units listed and
generated alike) and gives the scanner side's address for them; the demo scripts use it:

    /usr/bin/python3 tools/fleet/fleetfile.py count [--answering] FILE

prints the number of units (with --answering only those that answer, i.e. are not silent)
and exits with 0;

    /usr/bin/python3 tools/fleet/fleetfile.py scanner-addr FILE

prints the address, with its prefix length, that a scanner needs to find every unit that
answers in one scan (scanner_address below), e.g. "10.77.0.1/24". For a file this reader
refuses (the simulator does too), or a fleet that one scan cannot find in full, it prints the
reason on standard error and exits with 1.
"""

import argparse
import copy
import ipaddress
import json
import re
import sys

MAC_RE = re.compile(r"^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$")

# Behaviour keys of a unit and their defaults.
BEHAVIOUR_DEFAULTS = {
    "silent": False,            # never answers anything (discovery, raw, sessions)
    "answer_delay": 0.0,        # seconds before every answer
    "answer_twice": False,      # every discovery answer is sent twice
    "answer_copies": 1,         # general form of answer_twice (flooding)
    "reboot_time": 1.0,         # seconds a unit stays silent after a valid SYS_RESET
    "install_status": [1, 2],   # HMI_UPDATE_STATUS values pushed after update/tqupdate.tgz
    "install_interval": 0.2,    # seconds between those pushes (and before the first)
    "install_status_type": 3,   # data type they are pushed with: 3 Int32, 1 Byte (4 bytes)
    "refuse_writes": [],        # mnemonics whose writes the unit rejects
    "garbage": 0,               # malformed datagrams sent ahead of every discovery answer
}

FILES_DEFAULTS = {
    "ftp": True,                # serve FTP on port 21 of the unit's address
    "sftp": True,               # serve SFTP on port 22 of the unit's address
    "rate": 0,                  # bytes/s per transfer, 0 = unthrottled
    "read_only": False,         # every write, delete, rename and mkdir refused
    "locked": [],               # folders (below the root) refused altogether
    "tree": {},                 # "A:/log/x.log": "content" files made at start-up
    "upload_watch": None,       # root folder of another SFTP server for the unit (see README)
    "hang_at_close": [],        # SFTP: names of files whose close is never answered (unit hangs)
    "fail_close": [],           # SFTP: names of files whose close is answered with a failure
}

DEFAULT_OBJECTS = {
    "DEV_TYPE": 0x200,
    "DEV_NAME": "VS-9",
    "DEV_UNIT_NAME": "",
    "DEV_SERIAL": "",
    "DEV_PKG_VER": "2.15.0.8",
    "DEV_PKG_TAG": "",
    "DEV_ATTRIBUTES": 0x1000,
    "LYT_CURRENT": -1024,
    "LYT_NAME": "",
    "PRS_CURRENT": 1,
    "PRS_NAME": "Default",
    "CFG_CURRENT": 1,
    "CFG_NAME": "Default",
    "HMI_BLINK_ENABLE": 0,
    "HMI_UPDATE_STATUS": 0,
    "SYS_NETWORK_MODE_TARGET": 0,
    "SYS_RESET": 0,
    "SYS_RESET_WAIT": 0,
    "HTTP_AUTH_ENABLE": 0,
    "HTTP_AUTH_HASH": {"hex": "00" * 16},
    "SEC_PASS_ENABLE": 0,
    "SEC_PIN_ENABLE": 0,
}


class FleetFileError(ValueError):
    pass


def _ip(text, what):
    try:
        return ipaddress.IPv4Address(text)
    except (ipaddress.AddressValueError, ValueError, TypeError):
        raise FleetFileError("%s: not an IPv4 address: %r" % (what, text))


def _mask(text, what):
    try:
        return ipaddress.IPv4Network("0.0.0.0/" + str(text)).netmask
    except (ValueError, TypeError):
        raise FleetFileError("%s: not a netmask: %r" % (what, text))


def normalise_mac(text, what="mac"):
    if not isinstance(text, str) or not MAC_RE.match(text):
        raise FleetFileError("%s: not a MAC address: %r" % (what, text))
    return text.replace("-", ":").upper()


def mac_bytes(mac):
    return bytes(int(p, 16) for p in mac.split(":"))


def _merge(base, over):
    out = copy.deepcopy(base)
    for k, v in (over or {}).items():
        if isinstance(v, dict) and isinstance(out.get(k), dict) and k not in ("tree",):
            out[k] = _merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def _generated(gen, template):
    """Expands {"count": n, "first_ip": a, "netmask": m, "mac_prefix": "02:00:00"}."""
    try:
        count = int(gen.get("count", 0))
    except (TypeError, ValueError):
        raise FleetFileError("generate.count must be a number of units: %r" % gen.get("count"))
    if count < 0 or count > 65536:
        raise FleetFileError("generate.count out of range: %r" % count)
    first = _ip(gen.get("first_ip"), "generate.first_ip")
    prefix = gen.get("mac_prefix", "02:54:5A")
    if not re.match(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){2}$", prefix):
        raise FleetFileError("generate.mac_prefix must have three bytes: %r" % prefix)
    start = int(gen.get("mac_start", 1))
    skip = {str(_ip(a, "generate.skip")) for a in gen.get("skip", [])}
    units = []
    ip = first
    n = 0
    while len(units) < count:
        if str(ip) not in skip:
            m = start + n
            mac = "%s:%02X:%02X:%02X" % (prefix.upper(), (m >> 16) & 255, (m >> 8) & 255, m & 255)
            u = _merge(template, gen.get("unit", {}))
            u.update({"mac": mac, "ip": str(ip), "netmask": gen.get("netmask", "255.255.255.0"),
                      "gateway": gen.get("gateway", "0.0.0.0")})
            u.setdefault("objects", {})
            name_fmt = gen.get("name_format", "Unit %d")
            u["objects"] = dict(u["objects"])
            u["objects"].setdefault("DEV_UNIT_NAME", name_fmt % (n + 1))
            u["objects"].setdefault("DEV_SERIAL", "SN%06d" % m)
            units.append(u)
            n += 1
        ip = ip + 1
    return units


def load(path_or_dict):
    """Returns {"credentials": {...}, "units": [unit, ...]} with every default filled in.

    Each unit: mac, ip, netmask, gateway (strings), objects (mnemonic -> value),
    redundant ({"primary": {...}, "secondary": {...}} or None), files (FILES_DEFAULTS keys),
    and the BEHAVIOUR_DEFAULTS keys.
    """
    if isinstance(path_or_dict, dict):
        doc = path_or_dict
    else:
        try:
            with open(path_or_dict, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise FleetFileError("cannot read fleet file %s: %s" % (path_or_dict, e))
    if not isinstance(doc, dict):
        raise FleetFileError("a fleet file holds one JSON object")
    defaults = doc.get("defaults", {})
    if not isinstance(defaults, dict):
        raise FleetFileError("defaults must be an object")
    template = _merge({"objects": {}, "files": {}}, defaults)
    raw_units = []
    listed = doc.get("units", [])
    if not isinstance(listed, list):
        raise FleetFileError("units must be a list of units")
    for u in listed:
        if not isinstance(u, dict):
            raise FleetFileError("every unit is an object")
        raw_units.append(_merge(template, u))
    gens = doc.get("generate", [])
    if isinstance(gens, dict):
        gens = [gens]
    if not isinstance(gens, list) or not all(isinstance(g, dict) for g in gens):
        raise FleetFileError("generate must be an object or a list of objects")
    for g in gens:
        raw_units.extend(_generated(g, template))

    creds = doc.get("credentials", {})
    credentials = {"user": str(creds.get("user", "vax")),
                   "password": str(creds.get("password", "plimbo"))}

    units, seen_mac, seen_ip = [], set(), set()
    for i, u in enumerate(raw_units):
        what = "unit %d" % i
        mac = normalise_mac(u.get("mac"), what + ".mac")
        ip = _ip(u.get("ip"), what + ".ip")
        mask = _mask(u.get("netmask", "255.255.255.0"), what + ".netmask")
        gw = _ip(u.get("gateway", "0.0.0.0"), what + ".gateway")
        if mac in seen_mac:
            raise FleetFileError("%s: MAC %s used twice" % (what, mac))
        if str(ip) in seen_ip and not u.get("shared_ip", False):
            raise FleetFileError("%s: IP %s used twice (set shared_ip to allow it)" % (what, ip))
        seen_mac.add(mac)
        seen_ip.add(str(ip))
        unit = {"mac": mac, "ip": str(ip), "netmask": str(mask), "gateway": str(gw),
                "shared_ip": bool(u.get("shared_ip", False))}
        if not isinstance(u.get("objects", {}), dict):
            raise FleetFileError("%s.objects must be an object" % what)
        if not isinstance(u.get("files") or {}, dict):
            raise FleetFileError("%s.files must be an object" % what)
        objects = dict(DEFAULT_OBJECTS)
        objects.update(u.get("objects", {}))
        unit["objects"] = objects
        red = u.get("redundant")
        if red is not None:
            try:
                unit["redundant"] = {
                    side: {"ip": str(_ip(red[side]["ip"], what + ".redundant")),
                           "netmask": str(_mask(red[side].get("netmask", "255.255.255.0"), what)),
                           "gateway": str(_ip(red[side].get("gateway", "0.0.0.0"), what))}
                    for side in ("primary", "secondary")}
            except (KeyError, TypeError):
                raise FleetFileError("%s.redundant needs primary and secondary with ip" % what)
        else:
            unit["redundant"] = None
        files = _merge(FILES_DEFAULTS, u.get("files", {}))
        if doc.get("fileservers") is False:
            files["ftp"] = files["sftp"] = False
        if files["upload_watch"] is not None and not isinstance(files["upload_watch"], str):
            raise FleetFileError("%s.files.upload_watch must be a folder: %r" % (what, files["upload_watch"]))
        unit["files"] = files
        for k, dv in BEHAVIOUR_DEFAULTS.items():
            unit[k] = copy.deepcopy(u.get(k, dv))
        if unit["answer_twice"] and unit["answer_copies"] < 2:
            unit["answer_copies"] = 2
        unit["answer_copies"] = max(1, min(int(unit["answer_copies"]), 1000))
        for k in ("answer_delay", "reboot_time", "install_interval"):
            v = unit[k]
            if not isinstance(v, (int, float)) or v < 0 or v > 3600:
                raise FleetFileError("%s.%s must be a number of seconds: %r" % (what, k, v))
        if not isinstance(unit["install_status"], list) or \
                not all(isinstance(v, int) for v in unit["install_status"]):
            raise FleetFileError("%s.install_status must be a list of integers" % what)
        if unit["install_status_type"] not in (1, 3):
            raise FleetFileError("%s.install_status_type must be 3 (Int32) or 1 (Byte)" % what)
        units.append(unit)
    return {"credentials": credentials, "units": units}


def ip_settings_bytes(ip, netmask, gateway):
    return (ipaddress.IPv4Address(ip).packed + ipaddress.IPv4Address(netmask).packed
            + ipaddress.IPv4Address(gateway).packed)


def parse_ip_settings(data):
    """12 bytes -> (ip, netmask, gateway) texts."""
    return tuple(str(ipaddress.IPv4Address(data[i:i + 4])) for i in (0, 4, 8))


def count_units(config, answering=False):
    """The number of units of a loaded fleet; with answering, of those that are not silent."""
    return sum(1 for u in config["units"] if not (answering and u["silent"]))


# The widest subnet a scanner side may have: tools/fleet/netns.sh gives fixed neighbour
# entries to the addresses of subnets up to a /20 only. Beyond, the scanner's probes would be
# resolved by ARP, in the neighbour table that every namespace of the host shares (its limits
# are the host's, gc_thresh3 1024 by default, and cannot be set from inside a namespace): a
# scan of thousands of addresses overflows it and loses probes.
WIDEST_SCANNER_PREFIX = 20
DEFAULT_SCANNER_ADDRESS = "10.77.0.1/24"


def scanner_address(config):
    """The scanner side's address for a loaded fleet, "a.b.c.d/n": on the subnet of the units
    that answer (the narrowest their netmasks give that holds every one of them between its
    network and broadcast address, the range a scan covers), the lowest address of it that
    no unit holds, now or in its redundant settings. Without units that answer, the same for
    the silent ones; without units at all, DEFAULT_SCANNER_ADDRESS. Raises FleetFileError
    (the reason) when the units are on no one subnet, when that subnet is wider than a /20,
    or when no address is left on it."""
    units = [u for u in config["units"] if not u["silent"]] or config["units"]
    if not units:
        return DEFAULT_SCANNER_ADDRESS
    addresses = [ipaddress.IPv4Address(u["ip"]) for u in units]

    def scanned(net, ip):
        return net.network_address < ip < net.broadcast_address

    nets = sorted({ipaddress.IPv4Network("%s/%s" % (u["ip"], u["netmask"]), strict=False) for u in units},
                  key=lambda n: n.prefixlen, reverse=True)
    subnet = next((n for n in nets if all(scanned(n, ip) for ip in addresses)), None)
    if subnet is None:
        # Named in the reason: the widest subnet their netmasks give (the first unit's of that
        # width) and the first unit a scan of it misses.
        prefix = nets[-1].prefixlen
        first = next(i for i, n in enumerate(addresses)
                     if ipaddress.IPv4Network("%s/%s" % (n, units[i]["netmask"]), strict=False).prefixlen == prefix)
        widest = ipaddress.IPv4Network("%s/%d" % (addresses[first], prefix), strict=False)
        index = next(i for i, ip in enumerate(addresses) if not scanned(widest, ip))
        raise FleetFileError(
            "its %s are on no one subnet a scan covers: %s (%s) is not among the addresses a scan "
            "of %s, the subnet of %s (%s) and the widest their netmasks give, covers (%s to %s); "
            "give them a netmask whose subnet holds them all (tools/fleet/README.md, Large fleets)"
            % ("units that answer" if not units[0]["silent"] else "units", addresses[index],
               units[index]["mac"], widest, addresses[first], units[first]["mac"],
               widest.network_address + 1, widest.broadcast_address - 1))
    if subnet.prefixlen < WIDEST_SCANNER_PREFIX:
        raise FleetFileError(
            "the units' subnet %s is wider than a /%d (%d addresses): the namespace pair resolves "
            "at most that many addresses with fixed neighbour entries, and more, resolved by ARP, "
            "overflow the neighbour table the host shares with every namespace; give the units a "
            "netmask of 255.255.240.0 or narrower"
            % (subnet, WIDEST_SCANNER_PREFIX, 2 ** (32 - WIDEST_SCANNER_PREFIX) - 2))
    taken = {u["ip"] for u in config["units"]}
    for u in config["units"]:
        for side in (u["redundant"] or {}).values():
            taken.add(side["ip"])
    for host in subnet.hosts():
        if str(host) not in taken and scanned(subnet, host):
            return "%s/%d" % (host, subnet.prefixlen)
    raise FleetFileError("no address of the units' subnet %s is left for the scanner" % subnet)


def main(argv=None):
    p = argparse.ArgumentParser(prog="fleetfile.py", description="reads a fleet file as the simulator does")
    commands = p.add_subparsers(dest="command", required=True)
    count = commands.add_parser("count", help="print the number of units")
    count.add_argument("--answering", action="store_true", help="only the units that answer (not silent)")
    count.add_argument("file", help="fleet file (JSON)")
    scanner = commands.add_parser("scanner-addr", help="print the scanner side's address (CIDR)")
    scanner.add_argument("file", help="fleet file (JSON)")
    args = p.parse_args(argv)
    try:
        config = load(args.file)
    except FleetFileError as e:
        sys.stderr.write("fleetfile.py: %s: %s\n" % (args.file, e))
        return 1
    except Exception as e:  # noqa: BLE001 - as the simulator's start: any failure is one line
        sys.stderr.write("fleetfile.py: %s: %s: %s\n" % (args.file, type(e).__name__, e))
        return 1
    if args.command == "scanner-addr":
        try:
            print(scanner_address(config))
        except FleetFileError as e:
            sys.stderr.write("fleetfile.py: %s: %s\n" % (args.file, e))
            return 1
        return 0
    print(count_units(config, args.answering))
    return 0


if __name__ == "__main__":
    sys.exit(main())
