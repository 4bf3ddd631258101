#!/usr/bin/python3
"""The fleet file reader as a command (tools/fleet/fleetfile.py count), the one unit count
the demo scripts use: units listed and generated, however the JSON is laid out, silent ones
left out with --answering; a file the reader refuses gives its reason on standard error and
exit status 1, and nothing on standard output. And the scanner side's address the demo takes
from a fleet file (fleetfile.py scanner-addr): on the subnet of the units that answer, the
first address no unit holds; a fleet one scan cannot find in full is refused with the reason."""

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


def generated(count, first_ip="10.77.0.2", netmask=None, **more):
    g = {"count": count, "first_ip": first_ip}
    if netmask:
        g["netmask"] = netmask
    g.update(more)
    return g


# name, fleet (JSON object), the scanner side's address
SCANNER_ADDRESSES = [
    ("2000 units on a /21 (tools/fleet/README.md, Large fleets)",
     {"fileservers": False, "generate": generated(2000, netmask="255.255.248.0")}, "10.77.0.1/21"),
    ("4000 units on a /20, the widest",
     {"fileservers": False, "generate": generated(4000, "10.64.0.10", "255.255.240.0")}, "10.64.0.1/20"),
    ("250 units on a /22, away from .1", {"generate": generated(250, "10.80.4.1", "255.255.252.0")},
     "10.80.4.251/22"),
    ("the narrowest netmask that holds them all",
     {"units": [unit(1, netmask="255.255.0.0"), unit(2, ip="10.77.1.5", netmask="255.255.254.0")]},
     "10.77.0.1/23"),
    ("silent units out of the subnet are not shown",
     {"units": [unit(1), unit(2, ip="10.99.0.1", silent=True)]}, "10.77.0.1/24"),
    ("silent units hold their addresses",
     {"units": [unit(1, ip="10.77.0.2"), unit(2, ip="10.77.0.1", silent=True)]}, "10.77.0.3/24"),
    ("only silent units: their subnet", {"defaults": {"silent": True}, "generate": generated(3, "10.78.0.1")},
     "10.78.0.4/24"),
    ("redundant addresses are kept free",
     {"units": [unit(1, ip="10.77.0.9",
                     redundant={"primary": {"ip": "10.77.0.1"}, "secondary": {"ip": "10.77.0.2"}})]},
     "10.77.0.3/24"),
    ("no units", {}, "10.77.0.1/24"),
]

# name, fleet (JSON object), words of the reason
SCANNER_REFUSED = [
    ("2000 units with the default netmask", {"generate": generated(2000)},
     "10.77.0.255 (02:54:5A:00:00:FE) is not among the addresses a scan of 10.77.0.0/24"),
    ("units on two subnets", {"units": [unit(1), unit(2, ip="10.78.0.5")]},
     "10.78.0.5 (02:54:51:00:01:02) is not among the addresses a scan of 10.77.0.0/24"),
    ("a unit at the subnet's broadcast address", {"units": [unit(1), unit(2, ip="10.77.0.255")]},
     "10.77.0.255 (02:54:51:00:01:02) is not among"),
    ("5000 units on a /19", {"fileservers": False, "generate": generated(5000, "10.64.0.2", "255.255.224.0")},
     "the units' subnet 10.64.0.0/19 is wider than a /20 (4094 addresses)"),
    ("no address left", {"generate": generated(2, "10.77.0.1", "255.255.255.252")},
     "no address of the units' subnet 10.77.0.0/30 is left for the scanner"),
]


def count(path, *options):
    return subprocess.run(["/usr/bin/python3", FLEETFILE, "count", *options, path],
                          capture_output=True, text=True, timeout=60)


def assert_refused(test, path, r, reason):
    """The reader refused the file: exit 1, nothing on standard output, one line on standard
    error that names the file and holds the reason."""
    test.assertEqual(r.returncode, 1, r.stdout + r.stderr)
    test.assertEqual(r.stdout, "")
    lines = r.stderr.splitlines()
    test.assertEqual(len(lines), 1, r.stderr)
    prefix = "fleetfile.py: %s: " % path
    test.assertTrue(lines[0].startswith(prefix), lines[0])
    test.assertIn(reason, lines[0][len(prefix):])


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
                    assert_refused(self, path, r, reason)


class FleetFileScannerAddress(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="tqfleetfile-")
        self.addCleanup(self.folder.cleanup)

    def run_on(self, name, text):
        path = os.path.join(self.folder.name, name.replace(" ", "-").replace("/", "-") + ".json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run(["/usr/bin/python3", FLEETFILE, "scanner-addr", path],
                           capture_output=True, text=True, timeout=60)
        return path, r

    def test_demo_fleet(self):
        r = subprocess.run(["/usr/bin/python3", FLEETFILE, "scanner-addr", DEMO_FLEET],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "10.77.0.1/24\n", ""))

    def test_addresses(self):
        for name, fleet, expected in SCANNER_ADDRESSES:
            with self.subTest(name):
                _, r = self.run_on(name, json.dumps(fleet))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, expected + "\n", ""))

    def test_refused(self):
        cases = [(name, json.dumps(fleet), reason) for name, fleet, reason in SCANNER_REFUSED]
        cases.append(("not JSON", "{", "cannot read fleet file"))
        for name, text, reason in cases:
            with self.subTest(name):
                path, r = self.run_on(name, text)
                assert_refused(self, path, r, reason)

if __name__ == "__main__":
    unittest.main()
