"""Reader of the object list file (obj_tq.eol) and of the constants shared with varnlib.

Object list lines: <id> <mnemonic> <type> <access> [<max length>]; '#' starts a comment;
the first meaningful line is the format header "eol 1". A malformed line is reported in
the list of errors and skipped, as varnlib does.
"""

import os
import re

TYPES = {"Undefined": 0, "Byte": 1, "Int16": 2, "Int32": 3, "Float": 4}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
ELEMENT_SIZE = {0: 0, 1: 1, 2: 2, 3: 4, 4: 4}
MNEMONIC_RE = re.compile(r"^[A-Z][A-Z0-9_]{0,63}$")


class ObjectInfo:
    __slots__ = ("id", "mnemonic", "type", "readable", "writable", "max_length")

    def __init__(self, oid, mnemonic, dtype, readable, writable, max_length):
        self.id = oid
        self.mnemonic = mnemonic
        self.type = dtype
        self.readable = readable
        self.writable = writable
        self.max_length = max_length

    def __repr__(self):
        return "ObjectInfo(0x%X, %s, %s)" % (self.id, self.mnemonic, TYPE_NAMES[self.type])


class ObjectList:
    def __init__(self):
        self.by_id = {}
        self.by_mnemonic = {}
        self.errors = []

    def add(self, info):
        self.by_id[info.id] = info
        self.by_mnemonic[info.mnemonic] = info

    def id_of(self, mnemonic):
        info = self.by_mnemonic.get(mnemonic)
        return info.id if info else None


def _parse_int(text):
    if text.lower().startswith("0x"):
        return int(text[2:], 16) if re.match(r"^[0-9A-Fa-f]{1,8}$", text[2:]) else None
    return int(text) if re.match(r"^[0-9]{1,10}$", text) else None


def parse_text(text):
    lst = ObjectList()
    header_seen = False
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if not header_seen and parts[0] == "eol":
            header_seen = True
            if len(parts) != 2 or parts[1] != "1":
                lst.errors.append("line %d: unsupported format version" % n)
            continue
        header_seen = True
        if len(parts) not in (4, 5):
            lst.errors.append("line %d: expected <id> <mnemonic> <type> <access> [<max length>]" % n)
            continue
        oid = _parse_int(parts[0])
        if oid is None or oid == 0 or oid > 0xFFFFFFFF:
            lst.errors.append("line %d: bad id" % n)
            continue
        if not MNEMONIC_RE.match(parts[1]):
            lst.errors.append("line %d: bad mnemonic" % n)
            continue
        if parts[2] not in TYPES or parts[2] == "Undefined":
            lst.errors.append("line %d: bad type" % n)
            continue
        if parts[3] not in ("R", "W", "RW"):
            lst.errors.append("line %d: bad access" % n)
            continue
        max_len = 0
        if len(parts) == 5:
            max_len = _parse_int(parts[4])
            if max_len is None:
                lst.errors.append("line %d: bad max length" % n)
                continue
        if oid in lst.by_id or parts[1] in lst.by_mnemonic:
            lst.errors.append("line %d: duplicate id or mnemonic" % n)
            continue
        lst.add(ObjectInfo(oid, parts[1], TYPES[parts[2]], "R" in parts[3], "W" in parts[3],
                           max_len))
    return lst


def load(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_text(f.read())


def default_object_list_path():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "platform_standins", "varnlib",
                                         "resources", "obj_tq.eol"))


def constants_header_path():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "platform_standins", "varnlib",
                                         "include", "varnlib", "Constants.h"))


def read_constants(path=None):
    """The `Name = value;` constants of varnlib's Constants.h (SysResetGuard, ports, ...).

    The simulator takes the SYS_RESET guard from there, so scanner and units share one
    definition."""
    consts = {}
    with open(path or constants_header_path(), encoding="utf-8") as f:
        for line in f:
            m = re.search(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0[xX][0-9A-Fa-f]+|[0-9]+)\s*;", line)
            if m:
                consts[m.group(1)] = int(m.group(2), 0)
    return consts
