#!/usr/bin/python3
"""Writes the varn protocol test vectors (docs/varn-protocol.md) into this folder.

Written straight from the protocol document with struct, independently of both codecs.
Run it only when the protocol changes; the files are committed.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
BYTE, INT16, INT32, FLOAT = 1, 2, 3, 4
TYPES = {"PROBE": 0x01, "ANSWER": 0x02, "RAW_BATCH": 0x10, "HELLO": 0x20, "HELLO_ACK": 0x21,
         "REQUEST": 0x22, "RESPONSE": 0x23, "SUBSCRIBE": 0x24, "SUBSCRIBE_ACK": 0x25,
         "UNSUBSCRIBE": 0x26, "UNSUBSCRIBE_ACK": 0x27, "PUSH": 0x28, "PING": 0x2C, "PONG": 0x2D}


def header(mtype, seq, payload, version=1, magic=b"VN", length=None):
    if length is None:
        length = len(payload)
    return magic + struct.pack(">BBII", version, mtype, seq, length) + payload


def value(vtype, data):
    return struct.pack(">BH", vtype, len(data)) + data


def int32(v):
    return value(INT32, struct.pack(">i", v))


def text(s):
    return value(BYTE, s.encode("utf-8"))


def request(op, oid, val):
    return struct.pack(">BBI", op, 0, oid) + val + struct.pack(">I", 0)


def vjson(vtype, data):
    return {"type": vtype, "hex": data.hex()}


MAC = bytes.fromhex("001a2b3c4d5e")
vectors = {}
files = {}


def add(name, mtype, seq, payload, fields):
    files[name + ".bin"] = header(TYPES[mtype], seq, payload)
    vectors[name] = {"file": name + ".bin", "type": mtype, "sequence": seq, "fields": fields}


# PROBE: scan 0x11223344, max value length 360, ids DEV_TYPE, DEV_NAME, HTTP_AUTH_HASH
ids = [0x10001, 0x10002, 0xF0015]
add("probe", "PROBE", 7,
    struct.pack(">IHB", 0x11223344, 360, len(ids)) + b"".join(struct.pack(">I", i) for i in ids),
    {"scan_id": 0x11223344, "max_value_length": 360, "object_ids": ids})

# ANSWER: one unit, port 0, DEV_TYPE=0x200 (Int32), DEV_NAME="VS-9", HTTP_AUTH_HASH 16 bytes with zeros
hash16 = bytes.fromhex("00112233445566778899aabbccddee00")
objs = [(0x10001, INT32, struct.pack(">i", 0x200)), (0x10002, BYTE, b"VS-9"), (0xF0015, BYTE, hash16)]
payload = struct.pack(">IB", 0x11223344, 1) + MAC + struct.pack(">IB", 0, len(objs))
payload += b"".join(struct.pack(">I", oid) + value(t, d) for oid, t, d in objs)
add("answer", "ANSWER", 7, payload,
    {"scan_id": 0x11223344, "units": [{"mac": "00:1A:2B:3C:4D:5E", "port": 0,
                                        "objects": [{"id": oid, "value": vjson(t, d)} for oid, t, d in objs]}]})

# ANSWER with two units (redundant pair) and an Int16, a Float and an empty object list
mac2 = bytes.fromhex("001a2b3c4d5f")
payload = struct.pack(">IB", 5, 2)
payload += MAC + struct.pack(">IB", 0, 2) + struct.pack(">I", 0x40001) + int32(-1024) \
    + struct.pack(">I", 0x99) + value(INT16, struct.pack(">hh", -2, 300))
payload += mac2 + struct.pack(">IB", 1, 1) + struct.pack(">I", 0x98) + value(FLOAT, struct.pack(">f", 1.5))
add("answer_two_units", "ANSWER", 1, payload,
    {"scan_id": 5, "units": [
        {"mac": "00:1A:2B:3C:4D:5E", "port": 0, "objects": [
            {"id": 0x40001, "value": vjson(INT32, struct.pack(">i", -1024))},
            {"id": 0x99, "value": vjson(INT16, struct.pack(">hh", -2, 300))}]},
        {"mac": "00:1A:2B:3C:4D:5F", "port": 1, "objects": [
            {"id": 0x98, "value": vjson(FLOAT, struct.pack(">f", 1.5))}]}]})

# RAW_BATCH: network mode 1, then SYS_RESET with the guard value, to MAC at 10.0.0.5
reqs = [(2, 0x50001, INT32, struct.pack(">i", 1)), (2, 0x50002, INT32, struct.pack(">i", 0xB007))]
payload = MAC + bytes([10, 0, 0, 5]) + struct.pack(">B", len(reqs))
payload += b"".join(request(op, oid, value(t, d)) for op, oid, t, d in reqs)
add("raw_batch", "RAW_BATCH", 1, payload,
    {"mac": "00:1A:2B:3C:4D:5E", "ip": "10.0.0.5",
     "requests": [{"operation": op, "object_id": oid, "value": vjson(t, d)} for op, oid, t, d in reqs]})

add("hello", "HELLO", 1, b"", {})
add("hello_ack", "HELLO_ACK", 1, struct.pack(">B", 0) + MAC, {"status": 0, "mac": "00:1A:2B:3C:4D:5E"})

# REQUEST: rename (Byte), then a Get of DEV_TYPE
reqs = [(2, 0x10003, BYTE, "Stage left".encode()), (1, 0x10001, 0, b"")]
payload = struct.pack(">B", len(reqs)) + b"".join(request(op, oid, value(t, d)) for op, oid, t, d in reqs)
add("request", "REQUEST", 2, payload,
    {"requests": [{"operation": op, "object_id": oid, "value": vjson(t, d)} for op, oid, t, d in reqs]})

# RESPONSE: first ok with the stored name, second refused with an empty value
payload = struct.pack(">B", 2) + struct.pack(">B", 0) + text("Stage left") + struct.pack(">B", 3) + value(0, b"")
add("response", "RESPONSE", 2, payload,
    {"results": [{"status": 0, "value": vjson(BYTE, b"Stage left")}, {"status": 3, "value": vjson(0, b"")}]})

add("subscribe", "SUBSCRIBE", 3, struct.pack(">I", 0x40002), {"object_id": 0x40002})
add("subscribe_ack", "SUBSCRIBE_ACK", 3, struct.pack(">B", 0) + int32(0),
    {"status": 0, "value": vjson(INT32, struct.pack(">i", 0))})
add("unsubscribe", "UNSUBSCRIBE", 4, struct.pack(">I", 0x40002), {"object_id": 0x40002})
add("unsubscribe_ack", "UNSUBSCRIBE_ACK", 4, struct.pack(">B", 0), {"status": 0})
add("push", "PUSH", 0, struct.pack(">I", 0x40002) + int32(2),
    {"object_id": 0x40002, "value": vjson(INT32, struct.pack(">i", 2))})
add("ping", "PING", 5, b"", {})
add("pong", "PONG", 5, b"", {})

# Messages every codec must reject.
good_answer = files["answer.bin"]
bad = {
    "bad_magic": b"VX" + good_answer[2:],
    "bad_version": good_answer[:2] + b"\x02" + good_answer[3:],
    "bad_length_short": good_answer[:-1],
    "bad_length_long": good_answer + b"\x00",
    "bad_header_only_half": good_answer[:6],
    "bad_unknown_type": header(0x7F, 1, b""),
    "bad_value_type": header(0x28, 0, struct.pack(">I", 0x40002) + struct.pack(">BH", 9, 4) + b"\0\0\0\2"),
    "bad_int32_length": header(0x28, 0, struct.pack(">I", 0x40002) + struct.pack(">BH", 3, 3) + b"\0\0\2"),
    "bad_undefined_with_bytes": header(0x28, 0, struct.pack(">I", 0x40002) + struct.pack(">BH", 0, 1) + b"\0"),
    "bad_value_past_end": header(0x28, 0, struct.pack(">I", 0x40002) + struct.pack(">BH", 1, 200) + b"abc"),
    "bad_request_count_zero": header(0x22, 2, struct.pack(">B", 0)),
    "bad_request_count_high": header(0x22, 2, struct.pack(">B", 2) + request(2, 1, int32(1))),
    "bad_answer_no_units": header(0x02, 1, struct.pack(">IB", 1, 0)),
    "bad_answer_trailing": header(0x02, 7, good_answer[12:] + b"\x01"),
    "bad_probe_ids_cut": header(0x01, 1, struct.pack(">IHB", 1, 0, 3) + struct.pack(">II", 1, 2)),
    "bad_raw_batch_cut_mac": header(0x10, 1, MAC[:4]),
    "bad_value_too_long": header(0x28, 0, struct.pack(">I", 1) + struct.pack(">BH", 1, 4097) + b"a" * 4097),
    "bad_hello_with_payload": header(0x20, 1, b"\x00"),
}
for name, data in bad.items():
    files[name + ".bin"] = data

for name, data in files.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
with open(os.path.join(HERE, "vectors.json"), "w") as f:
    json.dump({"messages": vectors, "bad": sorted(n + ".bin" for n in bad)}, f, indent=2, sort_keys=True)
    f.write("\n")
print("wrote %d files" % len(files))
