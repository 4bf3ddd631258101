#!/usr/bin/python3
"""The main command's build (scripts/main.sh: Release, TQ_BUILD_TESTS=OFF), configured in a
folder of its own: no target comes from a folder under tests/ (no test program such as
scanner_dialogs_show lands in its bin/), and neither GoogleTest nor the Test module of Qt 5
or Qt 6 is looked for, so the build needs none of them. Read from CMake's file API
(codemodel) and the cache; nothing is built."""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE = os.environ.get("CMAKE_COMMAND") or "cmake"


def main_command_options():
    """The configure options of scripts/main.sh's build, read from the script itself."""
    with open(os.path.join(SOURCE, "scripts", "main.sh"), encoding="utf-8") as f:
        for line in f:
            if re.match(r"^cmake -S \. -B build/release ", line):
                words = line.split()
                return words[5:]
    raise AssertionError("scripts/main.sh configures no build/release")


class TestsOffBuild(unittest.TestCase):
    def test_main_command_build(self):
        options = main_command_options()
        self.assertIn("-DTQ_BUILD_TESTS=OFF", options)
        folder = tempfile.mkdtemp(prefix="tqcmake-tests-off-")
        self.addCleanup(shutil.rmtree, folder, True)
        query = os.path.join(folder, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        compilers = []
        for var, key in (("TQ_CXX", "CMAKE_CXX_COMPILER"), ("TQ_CC", "CMAKE_C_COMPILER")):
            if os.environ.get(var):
                compilers.append("-D%s=%s" % (key, os.environ[var]))
        r = subprocess.run([CMAKE, "-S", SOURCE, "-B", folder, *options, *compilers],
                           capture_output=True, text=True, timeout=150)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        replies = glob.glob(os.path.join(folder, ".cmake", "api", "v1", "reply", "index-*.json"))
        self.assertEqual(len(replies), 1, replies)
        with open(replies[0], encoding="utf-8") as f:
            index = json.load(f)
        model_file = index["reply"]["codemodel-v2"]["jsonFile"]
        with open(os.path.join(os.path.dirname(replies[0]), model_file), encoding="utf-8") as f:
            model = json.load(f)
        configuration = model["configurations"][0]
        folders = [d["source"] for d in configuration["directories"]]
        targets = {t["name"]: folders[t["directoryIndex"]] for t in configuration["targets"]}
        self.assertIn("TQKelvane", targets)
        from_tests = sorted("%s (%s)" % (name, where) for name, where in targets.items()
                            if where == "tests" or where.startswith("tests/"))
        self.assertEqual(from_tests, [], "targets of tests/ in a TQ_BUILD_TESTS=OFF build")

        with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8") as f:
            looked_up = sorted(m.group(1) for m in re.finditer(r"^(Qt6Test|Qt5Test|GTest)_DIR:", f.read(), re.M))
        self.assertEqual(looked_up, [], "test frameworks looked for in a TQ_BUILD_TESTS=OFF build")


if __name__ == "__main__":
    unittest.main()
