#!/usr/bin/python3
"""The simulator's codec against the shared protocol vectors (tests/platform_standins/varnlib/vectors/):
every message decodes to its fields and encodes back to the same bytes; every bad_*.bin
is rejected."""

import json
import os
import random
import sys
import unittest

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "fleet"))
VECTORS = os.path.join(SOURCE, "tests", "platform_standins", "varnlib", "vectors")

import varnwire  # noqa: E402


def to_vector_form(obj):
    """The codec's dicts in the vectors' notation: values as {"type", "hex"}, no zero
    flags / reserved fields."""
    if isinstance(obj, dict):
        if set(obj) == {"type", "data"}:
            return {"type": obj["type"], "hex": bytes(obj["data"]).hex()}
        out = {}
        for k, v in obj.items():
            if k in ("flags", "reserved") and v == 0:
                continue
            out[k] = to_vector_form(v)
        return out
    if isinstance(obj, list):
        return [to_vector_form(x) for x in obj]
    return obj


def from_vector_form(obj):
    if isinstance(obj, dict):
        if set(obj) == {"type", "hex"}:
            return {"type": obj["type"], "data": bytes.fromhex(obj["hex"])}
        return {k: from_vector_form(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [from_vector_form(x) for x in obj]
    return obj


def read(name):
    with open(os.path.join(VECTORS, name), "rb") as f:
        return f.read()


class VectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(VECTORS, "vectors.json")) as f:
            cls.vectors = json.load(f)

    def test_messages_decode_and_encode_to_the_same_bytes(self):
        self.assertGreater(len(self.vectors["messages"]), 10)
        for name, v in self.vectors["messages"].items():
            with self.subTest(name=name):
                data = read(v["file"])
                m = varnwire.decode(data)
                self.assertEqual(varnwire.TYPE_NAMES[m["type"]], v["type"])
                self.assertEqual(m["sequence"], v["sequence"])
                fields = {k: x for k, x in m.items() if k not in ("type", "sequence", "version")}
                self.assertEqual(to_vector_form(fields), v["fields"])
                msg = from_vector_form(v["fields"])
                msg.update(type=varnwire.TYPES_BY_NAME[v["type"]], sequence=v["sequence"])
                self.assertEqual(varnwire.encode(msg).hex(), data.hex())

    def test_bad_messages_are_rejected(self):
        self.assertGreater(len(self.vectors["bad"]), 5)
        for name in self.vectors["bad"]:
            with self.subTest(name=name):
                with self.assertRaises(varnwire.WireError):
                    varnwire.decode(read(name))

    def test_mutated_messages_raise_only_wire_errors(self):
        rnd = random.Random(1234)
        samples = [read(v["file"]) for v in self.vectors["messages"].values()]
        for _ in range(3000):
            b = bytearray(rnd.choice(samples))
            for _ in range(rnd.randint(1, 4)):
                op = rnd.randint(0, 2)
                if op == 0 and b:
                    b[rnd.randrange(len(b))] = rnd.randrange(256)
                elif op == 1 and b:
                    del b[rnd.randrange(len(b)):]
                else:
                    b += bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
            try:
                m = varnwire.decode(bytes(b))
            except varnwire.WireError:
                continue
            # What decodes must encode back to the same bytes.
            self.assertEqual(varnwire.encode(m), bytes(b))


if __name__ == "__main__":
    unittest.main()
