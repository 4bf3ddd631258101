#!/usr/bin/python3
"""The fleet file reader as a command (tools/fleet/fleetfile.py count), the one unit count
the demo scripts use: units listed and generated, however the JSON is laid out, silent ones
left out with --answering; a file the reader refuses gives its reason on standard error and
exit status 1, and nothing on standard output."""

import json
import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FLEETFILE = os.path.join(SOURCE, "tools", "fleet", "fleetfile.py")
DEMO_FLEET = os.path.join(SOURCE, "tools", "demo", "demo-fleet.json")


def unit(n, **more):
    u = {"mac": "02:54:51:00:01:%02X" % n, "ip": "10.77.0.%d" % (100 + n)}
    u.update(more)
    return u


# name, file text, units, answering units
COUNTED = [
    ("generated only", json.dumps(
        {"generate": {"count": 7, "first_ip": "10.77.0.2", "netmask": "255.255.255.0",
                      "skip": ["10.77.0.5"]}}, indent=2), 7, 7),
    ("listed and two generated ranges", json.dumps(
        {"units": [unit(1)],
         "generate": [{"count": 3, "first_ip": "10.77.0.20"},
                      {"count": 2, "first_ip": "10.77.0.30", "mac_prefix": "02:54:5B"}]}, indent=2), 6, 6),
    ("one line", json.dumps({"units": [unit(1), unit(2), unit(3)]}), 3, 3),
    ("one line, generated", json.dumps(
        {"units": [unit(1)], "generate": {"count": 4, "first_ip": "10.77.0.40"}}), 5, 5),
    ("silent units", json.dumps(
        {"units": [unit(1), unit(2, silent=True), unit(3)],
         "generate": {"count": 2, "first_ip": "10.77.0.50", "unit": {"silent": True}}}, indent=2), 5, 2),
    ("silent by default", json.dumps(
        {"defaults": {"silent": True}, "units": [unit(1), unit(2, silent=False)]}, indent=2), 2, 1),
    ("no units", "{}\n", 0, 0),
]

# name, file text (None: no such file), words of the reason
REFUSED = [
    ("no such file", None, "No such file"),
    ("not JSON", '{"units": [{"mac": "02:54:51:00:01:01", "ip": "10.77.0.101"}\n', "cannot read fleet file"),
    ("a JSON list", json.dumps([unit(1)]), "one JSON object"),
    ("a MAC twice", json.dumps({"units": [unit(1), unit(1, ip="10.77.0.200")]}), "used twice"),
    ("units not a list", json.dumps({"units": unit(1)}), "units must be a list"),
    ("generate not an object", json.dumps({"generate": [7]}), "generate must be an object"),
    ("generate.count no number", json.dumps({"generate": {"count": "many", "first_ip": "10.77.0.2"}}),
     "generate.count must be a number"),
    ("a unit without address", json.dumps({"units": [{"mac": "02:54:51:00:01:01"}]}), "not an IPv4 address"),
    ("objects not an object", json.dumps({"units": [unit(1, objects=[1, 2])]}), "unit 0.objects must be an object"),
    ("files not an object", json.dumps({"units": [unit(1), unit(2, files=True)]}), "unit 1.files must be an object"),
]


def count(path, *options):
    return subprocess.run(["/usr/bin/python3", FLEETFILE, "count", *options, path],
                          capture_output=True, text=True, timeout=60)


class FleetFileCount(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="tqfleetfile-")
        self.addCleanup(self.folder.cleanup)

    def write(self, name, text):
        path = os.path.join(self.folder.name, name.replace(" ", "-") + ".json")
        if text is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return path

    def assertCount(self, path, options, expected):
        r = count(path, *options)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "%d\n" % expected, ""),
                         "count %s %s" % (" ".join(options), path))

    def test_demo_fleet(self):
        with open(DEMO_FLEET, encoding="utf-8") as f:
            listed = len(json.load(f)["units"])
        self.assertEqual(listed, 5)
        self.assertCount(DEMO_FLEET, [], listed)
        self.assertCount(DEMO_FLEET, ["--answering"], listed)

    def test_counted(self):
        for name, text, units, answering in COUNTED:
            with self.subTest(name):
                path = self.write(name, text)
                self.assertCount(path, [], units)
                self.assertCount(path, ["--answering"], answering)

    def test_refused(self):
        for name, text, reason in REFUSED:
            for options in ([], ["--answering"]):
                with self.subTest(name, options=options):
                    path = self.write(name, text)
                    r = count(path, *options)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stdout, "")
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    prefix = "fleetfile.py: %s: " % path
                    self.assertTrue(lines[0].startswith(prefix), lines[0])
                    self.assertIn(reason, lines[0][len(prefix):])


if __name__ == "__main__":
    unittest.main()
