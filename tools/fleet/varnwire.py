"""The varn protocol on the unit side (docs/varn-protocol.md): the codec, and how a
simulated unit answers probes, raw batches and sessions.

The codec turns bytes into plain dicts and back; it checks every length and raises
WireError for anything that does not parse exactly. The vectors in
tests/platform_standins/varnlib/vectors/ keep it byte-compatible with varnlib's codec.
"""

import asyncio
import os
import random
import struct
import time

MAGIC = b"VN"
VERSION = 1
HEADER = struct.Struct(">2sBBII")
HEADER_SIZE = 12
MAX_TCP_PAYLOAD = 65536
MAX_VALUE = 4096
ANSWER_LIMIT = 1400

PROBE = 0x01
ANSWER = 0x02
RAW_BATCH = 0x10
HELLO = 0x20
HELLO_ACK = 0x21
REQUEST = 0x22
RESPONSE = 0x23
SUBSCRIBE = 0x24
SUBSCRIBE_ACK = 0x25
UNSUBSCRIBE = 0x26
UNSUBSCRIBE_ACK = 0x27
PUSH = 0x28
PING = 0x2C
PONG = 0x2D

TYPE_NAMES = {PROBE: "PROBE", ANSWER: "ANSWER", RAW_BATCH: "RAW_BATCH", HELLO: "HELLO",
              HELLO_ACK: "HELLO_ACK", REQUEST: "REQUEST", RESPONSE: "RESPONSE",
              SUBSCRIBE: "SUBSCRIBE", SUBSCRIBE_ACK: "SUBSCRIBE_ACK", UNSUBSCRIBE: "UNSUBSCRIBE",
              UNSUBSCRIBE_ACK: "UNSUBSCRIBE_ACK", PUSH: "PUSH", PING: "PING", PONG: "PONG"}
TYPES_BY_NAME = {v: k for k, v in TYPE_NAMES.items()}
ELEMENT = {0: 0, 1: 1, 2: 2, 3: 4, 4: 4}

OP_GET = 1
OP_SET = 2
STATUS_UNSUPPORTED_VERSION = 7


class WireError(ValueError):
    pass


class Reader:
    """Length-checked reads from a payload."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise WireError("truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def value(self):
        t = self.u8()
        if t not in ELEMENT:
            raise WireError("bad data type %d" % t)
        n = self.u16()
        if n > MAX_VALUE:
            raise WireError("value too long")
        if t == 0 and n != 0:
            raise WireError("undefined value with bytes")
        if t != 0 and n % ELEMENT[t] != 0:
            raise WireError("value not whole elements")
        return {"type": t, "data": self.take(n)}

    def request(self):
        op = self.u8()
        flags = self.u8()
        oid = self.u32()
        v = self.value()
        reserved = self.u32()
        return {"operation": op, "flags": flags, "object_id": oid, "value": v, "reserved": reserved}

    def end(self):
        if self.pos != len(self.data):
            raise WireError("trailing bytes")


def enc_value(v):
    t, data = v["type"], bytes(v["data"])
    if t not in ELEMENT or len(data) > MAX_VALUE or (t == 0 and data) or \
            (t != 0 and len(data) % ELEMENT[t]):
        raise WireError("value cannot be encoded")
    return struct.pack(">BH", t, len(data)) + data


def enc_request(r):
    return struct.pack(">BBI", r["operation"], r.get("flags", 0), r["object_id"]) + \
        enc_value(r["value"]) + struct.pack(">I", r.get("reserved", 0))


def mac_text(b):
    return ":".join("%02X" % x for x in b)


def mac_raw(text):
    b = bytes(int(p, 16) for p in text.replace("-", ":").split(":"))
    if len(b) != 6:
        raise WireError("bad MAC")
    return b


def decode_header(buf):
    if len(buf) < HEADER_SIZE:
        raise WireError("short header")
    magic, version, mtype, seq, length = HEADER.unpack_from(buf)
    if magic != MAGIC:
        raise WireError("bad magic")
    return version, mtype, seq, length


def decode_payload(mtype, payload):
    """Payload bytes of a known type -> dict of its fields."""
    r = Reader(payload)
    m = {}
    if mtype == PROBE:
        m["scan_id"] = r.u32()
        m["max_value_length"] = r.u16()
        count = r.u8()
        m["object_ids"] = [r.u32() for _ in range(count)]
    elif mtype == ANSWER:
        m["scan_id"] = r.u32()
        count = r.u8()
        if count < 1 or count > 16:
            raise WireError("bad unit count")
        m["units"] = []
        for _ in range(count):
            u = {"mac": mac_text(r.take(6)), "port": r.u32(), "objects": []}
            for _ in range(r.u8()):
                oid = r.u32()
                u["objects"].append({"id": oid, "value": r.value()})
            m["units"].append(u)
    elif mtype == RAW_BATCH:
        m["mac"] = mac_text(r.take(6))
        m["ip"] = ".".join(str(x) for x in r.take(4))
        count = r.u8()
        if count < 1:
            raise WireError("empty batch")
        m["requests"] = [r.request() for _ in range(count)]
    elif mtype in (HELLO, PING, PONG):
        pass
    elif mtype == HELLO_ACK:
        m["status"] = r.u8()
        m["mac"] = mac_text(r.take(6))
    elif mtype == REQUEST:
        count = r.u8()
        if count < 1:
            raise WireError("empty request")
        m["requests"] = [r.request() for _ in range(count)]
    elif mtype == RESPONSE:
        count = r.u8()
        if count < 1:
            raise WireError("empty response")
        m["results"] = [{"status": r.u8(), "value": r.value()} for _ in range(count)]
    elif mtype in (SUBSCRIBE, UNSUBSCRIBE):
        m["object_id"] = r.u32()
    elif mtype == SUBSCRIBE_ACK:
        m["status"] = r.u8()
        m["value"] = r.value()
    elif mtype == UNSUBSCRIBE_ACK:
        m["status"] = r.u8()
    elif mtype == PUSH:
        m["object_id"] = r.u32()
        m["value"] = r.value()
    else:
        raise WireError("unknown type 0x%02X" % mtype)
    r.end()
    return m


def decode(frame, exact=True):
    """One whole message (header + payload) -> dict with "type", "sequence", "version"
    and the payload's fields. With exact, the bytes must be exactly one message."""
    version, mtype, seq, length = decode_header(frame)
    if version != VERSION:
        raise WireError("unsupported version %d" % version)
    if exact and len(frame) != HEADER_SIZE + length:
        raise WireError("length mismatch")
    m = decode_payload(mtype, frame[HEADER_SIZE:HEADER_SIZE + length])
    m.update({"type": mtype, "sequence": seq, "version": version})
    return m


def encode_payload(m):
    t = m["type"]
    if t == PROBE:
        ids = m["object_ids"]
        if len(ids) > 255:
            raise WireError("too many ids")
        return struct.pack(">IHB", m["scan_id"], m.get("max_value_length", 0), len(ids)) + \
            b"".join(struct.pack(">I", i) for i in ids)
    if t == ANSWER:
        out = struct.pack(">IB", m["scan_id"], len(m["units"]))
        for u in m["units"]:
            out += mac_raw(u["mac"]) + struct.pack(">IB", u.get("port", 0), len(u["objects"]))
            for o in u["objects"]:
                out += struct.pack(">I", o["id"]) + enc_value(o["value"])
        return out
    if t == RAW_BATCH:
        return mac_raw(m["mac"]) + bytes(int(x) for x in m["ip"].split(".")) + \
            struct.pack(">B", len(m["requests"])) + b"".join(enc_request(r) for r in m["requests"])
    if t in (HELLO, PING, PONG):
        return b""
    if t == HELLO_ACK:
        return struct.pack(">B", m["status"]) + mac_raw(m["mac"])
    if t == REQUEST:
        return struct.pack(">B", len(m["requests"])) + b"".join(enc_request(r) for r in m["requests"])
    if t == RESPONSE:
        return struct.pack(">B", len(m["results"])) + \
            b"".join(struct.pack(">B", r["status"]) + enc_value(r["value"]) for r in m["results"])
    if t in (SUBSCRIBE, UNSUBSCRIBE):
        return struct.pack(">I", m["object_id"])
    if t == SUBSCRIBE_ACK:
        return struct.pack(">B", m["status"]) + enc_value(m["value"])
    if t == UNSUBSCRIBE_ACK:
        return struct.pack(">B", m["status"])
    if t == PUSH:
        return struct.pack(">I", m["object_id"]) + enc_value(m["value"])
    raise WireError("unknown type")


def encode(m):
    payload = encode_payload(m)
    return HEADER.pack(MAGIC, m.get("version", VERSION), m["type"], m.get("sequence", 0),
                       len(payload)) + payload


EMPTY = {"type": 0, "data": b""}


# -- the unit side ----------------------------------------------------------------------

def _cut(value_type, data, limit):
    if not limit or len(data) <= limit:
        return data
    size = ELEMENT.get(value_type, 1) or 1
    return data[:limit - limit % size]


def _src(addr):
    return "%s:%d" % (addr[0], addr[1])


def garbage_for(answer):
    """Malformed variants of an answer: what a hostile or broken unit might send."""
    bad_magic = b"XX" + answer[2:]
    bad_version = answer[:2] + bytes([VERSION + 1]) + answer[3:]
    truncated = answer[:max(HEADER_SIZE + 3, len(answer) // 2)]
    trailing = answer + b"\0"
    long_len = answer[:8] + struct.pack(">I", 0xFFFFFFF0) + answer[12:]
    bad_type = answer[:3] + b"\x7f" + answer[4:]
    rnd = os.urandom(random.randint(1, 64))
    return [bad_magic, bad_version, truncated, trailing, long_len, bad_type, rnd]


def handle_datagram(fleet, data, src, dst):
    try:
        m = decode(data)
    except WireError as e:
        fleet.journal.write(event="malformed", via="udp", src=_src(src), dst=dst, reason=str(e),
                            size=len(data))
        return
    if m["type"] == PROBE:
        _on_probe(fleet, m, src, dst)
    elif m["type"] == RAW_BATCH:
        _on_raw(fleet, m, src, dst)
    # Units ignore every other message on UDP.


def _on_probe(fleet, m, src, dst):
    # Every unit at the probed address answers (two units may share one address).
    for unit in list(fleet.by_ip.get(dst, [])) if dst else []:
        _answer_probe(fleet, unit, m, src)


def _answer_probe(fleet, unit, m, src):
    ids = m["object_ids"]
    now = time.monotonic()
    ignored = "silent" if unit.cfg["silent"] else ("rebooting" if unit.silent(now) else None)
    fleet.journal.write(via="probe", unit=unit.mac, unit_ip=unit.ip, src=_src(src),
                        scan_id=m["scan_id"], sequence=m["sequence"],
                        ids=",".join("0x%X" % i for i in ids), ignored=ignored)
    if ignored:
        return
    objects, size, seen = [], HEADER_SIZE + 4 + 1 + 6 + 4 + 1, set()
    for oid in ids:
        if oid in seen:
            continue
        seen.add(oid)
        info = fleet.olist.by_id.get(oid)
        v = unit.values.get(oid)
        if v is None or info is None or not info.readable:
            continue
        t, data = v
        data = _cut(t, data, m["max_value_length"])
        item = 4 + 3 + len(data)
        if size + item > ANSWER_LIMIT:
            break
        size += item
        objects.append({"id": oid, "value": {"type": t, "data": data}})
    answer = encode({"type": ANSWER, "sequence": m["sequence"], "scan_id": m["scan_id"],
                     "units": [{"mac": unit.mac, "port": 0, "objects": objects}]})
    for g in garbage_for(answer)[:int(unit.cfg.get("garbage", 0) or 0)]:
        fleet.send_from(unit.ip, src, g)
    fleet.answer_later(unit, src, answer)


def _on_raw(fleet, m, src, dst):
    try:
        target = mac_raw(m["mac"])
    except WireError:
        return
    unit = fleet.by_mac.get(target)
    if unit is None:
        fleet.journal.write(via="raw", target_mac=m["mac"], target_ip=m["ip"], src=_src(src),
                            dst=dst, sequence=m["sequence"], count=len(m["requests"]),
                            ignored="no-such-unit")
        return
    now = time.monotonic()
    ignored = "silent" if unit.cfg["silent"] else ("rebooting" if unit.silent(now) else None)
    if ignored:
        fleet.journal.write(via="raw", unit=unit.mac, unit_ip=unit.ip, target_ip=m["ip"],
                            src=_src(src), dst=dst, sequence=m["sequence"],
                            count=len(m["requests"]), ignored=ignored)
        return
    for i, r in enumerate(m["requests"]):
        _apply(fleet, unit, r, "raw", _src(src), m["sequence"], i)


def _apply(fleet, unit, r, via, src, batch, index):
    """One request; returns (status, value) as a RESPONSE carries it."""
    import units as unitmod
    op, oid = r["operation"], r["object_id"]
    if op == OP_SET:
        v = r["value"]
        status = fleet.apply_write(unit, oid, v["type"], v["data"], via, src, batch, index)
        if status == 0:
            return 0, {"type": v["type"], "data": bytes(v["data"])}
        return status, EMPTY
    info = fleet.olist.by_id.get(oid)
    if op == OP_GET:
        if oid == 0 or info is None:
            status, value = unitmod.UNKNOWN_OBJECT, EMPTY
        elif not info.readable:
            status, value = unitmod.REFUSED, EMPTY
        else:
            cur = unit.values.get(oid)
            status = 0
            value = {"type": cur[0], "data": cur[1]} if cur else {"type": 0, "data": b""}
    else:
        status, value = unitmod.UNSUPPORTED, EMPTY
    fleet.journal.write(unit=unit.mac, unit_ip=unit.ip, via=via, src=src,
                        op="get" if op == OP_GET else "op%d" % op, batch=batch, index=index,
                        id="0x%X" % oid, mnemonic=info.mnemonic if info else None,
                        status=unitmod.STATUS_NAMES.get(status, status))
    return status, value


async def _read_frame(reader):
    head = await reader.readexactly(HEADER_SIZE)
    version, mtype, seq, length = decode_header(head)
    if length > MAX_TCP_PAYLOAD:
        raise WireError("payload too long")
    payload = await reader.readexactly(length) if length else b""
    return version, mtype, seq, payload


async def run_session(fleet, unit, reader, writer, peer):
    src = _src(peer)
    subs = unit.__dict__.setdefault("subscribers", {})

    async def send(m):
        delay = unit.cfg["answer_delay"]
        if delay > 0:
            await asyncio.sleep(delay)
        if unit.silent():
            raise ConnectionError("unit went silent")
        data = encode(m)
        for _ in range(unit.cfg["answer_copies"] if m["type"] == RESPONSE else 1):
            writer.write(data)
        await writer.drain()

    try:
        version, mtype, seq, payload = await _read_frame(reader)
    except WireError as e:
        fleet.journal.write(event="malformed", via="session", unit=unit.mac, src=src, reason=str(e))
        return
    if mtype != HELLO:
        fleet.journal.write(event="malformed", via="session", unit=unit.mac, src=src,
                            reason="first message is not HELLO")
        return
    fleet.journal.write(via="session", op="hello", unit=unit.mac, unit_ip=unit.ip, src=src,
                        version=version)
    if version != VERSION:
        await send({"type": HELLO_ACK, "sequence": seq, "status": STATUS_UNSUPPORTED_VERSION,
                    "mac": unit.mac})
        return
    await send({"type": HELLO_ACK, "sequence": seq, "status": 0, "mac": unit.mac})

    while True:
        version, mtype, seq, payload = await _read_frame(reader)
        try:
            if version != VERSION:
                raise WireError("unsupported version %d" % version)
            m = decode_payload(mtype, payload)
        except WireError as e:
            fleet.journal.write(event="malformed", via="session", unit=unit.mac, src=src,
                                reason=str(e))
            return
        if unit.silent():
            return
        if mtype == REQUEST:
            results = [_apply(fleet, unit, r, "session", src, seq, i)
                       for i, r in enumerate(m["requests"])]
            await send({"type": RESPONSE, "sequence": seq,
                        "results": [{"status": s, "value": v} for s, v in results]})
        elif mtype == SUBSCRIBE:
            oid = m["object_id"]
            info = fleet.olist.by_id.get(oid)
            fleet.journal.write(via="session", op="subscribe", unit=unit.mac, unit_ip=unit.ip,
                                src=src, id="0x%X" % oid, mnemonic=info.mnemonic if info else None)
            if oid == 0 or info is None:
                await send({"type": SUBSCRIBE_ACK, "sequence": seq, "status": 1, "value": EMPTY})
            elif not info.readable:
                await send({"type": SUBSCRIBE_ACK, "sequence": seq, "status": 3, "value": EMPTY})
            else:
                subs.setdefault(writer, set()).add(oid)
                cur = unit.values.get(oid)
                await send({"type": SUBSCRIBE_ACK, "sequence": seq, "status": 0,
                            "value": {"type": cur[0], "data": cur[1]} if cur else EMPTY})
        elif mtype == UNSUBSCRIBE:
            oid = m["object_id"]
            fleet.journal.write(via="session", op="unsubscribe", unit=unit.mac, unit_ip=unit.ip,
                                src=src, id="0x%X" % oid)
            subs.get(writer, set()).discard(oid)
            await send({"type": UNSUBSCRIBE_ACK, "sequence": seq, "status": 0})
        elif mtype == PING:
            await send({"type": PONG, "sequence": seq})
        else:
            fleet.journal.write(event="malformed", via="session", unit=unit.mac, src=src,
                                reason="unexpected %s" % TYPE_NAMES.get(mtype, hex(mtype)))
            return


def push_value(fleet, unit, oid):
    subs = unit.__dict__.get("subscribers")
    if not subs:
        return
    cur = unit.values.get(oid)
    if cur is None:
        return
    data = encode({"type": PUSH, "sequence": 0, "object_id": oid,
                   "value": {"type": cur[0], "data": cur[1]}})
    for w, ids in list(subs.items()):
        if oid in ids and not w.is_closing():
            w.write(data)
            fleet.journal.write(event="push", unit=unit.mac, unit_ip=unit.ip, id="0x%X" % oid,
                                data=cur[1].hex())
