#!/usr/bin/python3
"""The demo scripts (tools/demo/run-demo.sh, screenshot.sh) and the fleet file of
TQ_DEMO_FLEET: one the fleet's reader refuses, one whose units one scan cannot find in full
(the scanner side takes its address from the file: no one subnet holds the units, or it is
wider than a /20), or (for the screenshot) one without a unit that answers, ends the script at
once with the reason on standard error and exit status 1, before anything is started (the
build folder given does not exist, so any later step would fail with a message of its own).
A file the reader takes gets past the count and the address, a 2000-unit fleet made as
tools/fleet/README.md says included. How the units are counted and the address chosen is
tests/tools/fleet/test_fleetfile.py's."""

import json
import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEMO = os.path.join(SOURCE, "tools", "demo")
DEMO_FLEET = os.path.join(DEMO, "demo-fleet.json")

FILES = {
    "not-json": '{"units": [{"mac": "02:54:51:00:01:01", "ip": "10.77.0.101"}\n',
    "mac-twice": json.dumps({"units": [{"mac": "02:54:51:00:01:01", "ip": "10.77.0.101"},
                                       {"mac": "02:54:51:00:01:01", "ip": "10.77.0.102"}]}),
    "all-silent": json.dumps({"defaults": {"silent": True},
                              "generate": {"count": 3, "first_ip": "10.77.0.2"}}),
    "no-units": "{}",
    "generated": json.dumps({"generate": {"count": 3, "first_ip": "10.77.0.2"}}, indent=2),
    "one-line": json.dumps({"units": [{"mac": "02:54:51:00:01:01", "ip": "10.77.0.101"},
                                      {"mac": "02:54:51:00:01:02", "ip": "10.77.0.102"}]}),
    # 2000 units with the default netmask: a /24 each, no one subnet holds them.
    "2000-on-24s": json.dumps({"fileservers": False, "generate": {"count": 2000, "first_ip": "10.77.0.2"}}),
    "5000-on-a-19": json.dumps({"fileservers": False, "generate": {"count": 5000, "first_ip": "10.64.0.2",
                                                                   "netmask": "255.255.224.0"}}),
    "2000-on-a-21": json.dumps({"fileservers": False, "generate": {"count": 2000, "first_ip": "10.77.0.2",
                                                                   "netmask": "255.255.248.0"}}),
}

REFUSED = "%s: cannot use the fleet file {file}; nothing was started"
NOT_ONE_SCAN = "%s: one scan cannot find every unit of {file}; nothing was started"
SILENT = "screenshot: no unit of {file} answers, the table would stay empty; nothing was started"
NOT_BUILT = "run-demo: {build}/bin/TQKelvane is not built"

# script, fleet file, whether the reader refuses it (its line with the reason comes first), the
# script's last line on standard error
CASES = [
    ("run-demo.sh", "not-json", True, REFUSED % "run-demo"),
    ("run-demo.sh", "mac-twice", True, REFUSED % "run-demo"),
    ("screenshot.sh", "not-json", True, REFUSED % "screenshot"),
    ("screenshot.sh", "mac-twice", True, REFUSED % "screenshot"),
    ("screenshot.sh", "all-silent", False, SILENT),
    ("screenshot.sh", "no-units", False, SILENT),
    ("run-demo.sh", "2000-on-24s", True, NOT_ONE_SCAN % "run-demo"),
    ("run-demo.sh", "5000-on-a-19", True, NOT_ONE_SCAN % "run-demo"),
    ("screenshot.sh", "2000-on-24s", True, NOT_ONE_SCAN % "screenshot"),
    ("screenshot.sh", "5000-on-a-19", True, NOT_ONE_SCAN % "screenshot"),
    # Taken: the demo goes on to its next check, the program.
    ("run-demo.sh", "demo", False, NOT_BUILT),
    ("run-demo.sh", "generated", False, NOT_BUILT),
    ("run-demo.sh", "one-line", False, NOT_BUILT),
    ("run-demo.sh", "all-silent", False, NOT_BUILT),
    ("run-demo.sh", "2000-on-a-21", False, NOT_BUILT),
]


class DemoFleetFile(unittest.TestCase):
    def test_scripts(self):
        with tempfile.TemporaryDirectory(prefix="tqdemo-fleet-file-") as folder:
            build = os.path.join(folder, "no-build")
            shot = os.path.join(folder, "shot.png")
            for script, name, refused, last in CASES:
                with self.subTest(script=script, file=name):
                    path = DEMO_FLEET
                    if name != "demo":
                        path = os.path.join(folder, name + ".json")
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(FILES[name])
                    env = dict(os.environ, TQ_DEMO_FLEET=path)
                    env.pop("DISPLAY", None)
                    r = subprocess.run(["bash", os.path.join(DEMO, script), build, shot],
                                       capture_output=True, text=True, env=env, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stdout, "")
                    lines = r.stderr.splitlines()
                    expected = [last.format(file=path, build=build)]
                    if refused:
                        # The reader's own line, with the reason, comes first.
                        self.assertEqual(len(lines), 2, r.stderr)
                        self.assertTrue(lines[0].startswith("fleetfile.py: %s: " % path), lines[0])
                        lines = lines[1:]
                    self.assertEqual(lines, expected)
                    self.assertFalse(os.path.exists(shot))


if __name__ == "__main__":
    unittest.main()
