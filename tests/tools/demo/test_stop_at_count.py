#!/usr/bin/python3
"""tools/demo/stop-at-count.sh, the end of an unattended demo run (TQ_DEMO_UNTIL_COUNT), over
a stand-in program that prints device counts as TQ Kelvane does: it ends with 0 only when the
program's table showed the count asked for; when the time runs out first it stops the program
and ends with 124, and when the program ends by itself first it ends with the program's status
(1 for 0); either way its last line says why, with the count shown last. No namespace and no
scanner program needed."""

import os
import subprocess
import unittest

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
STOP_AT_COUNT = os.path.join(SOURCE, "tools", "demo", "stop-at-count.sh")

# The stand-in first says how it will answer being asked to end (before anything it prints
# can lead to that), prints its counts as the program does, then waits until it is asked to
# end ("wait") or ends by itself with a status.
TRAP = "trap 'echo \"stand-in: asked to end\" >&2; exit 0' TERM; "
COUNTS = 'for n in %s; do echo "TQ Kelvane: device count $n" >&2; done; '
WAIT = "while :; do sleep 0.1; done"

# name, units asked for, seconds, counts printed, then, exit status, last two lines of standard
# error. The seconds are whole ones of bash's clock, so a limit of n may end after n-1 s: the
# time-out cases give the stand-in 3 s to print its counts on a busy machine.
CASES = [
    ("the count is shown", 3, 60, "0 2 3", WAIT, 0,
     ["TQ Kelvane: device count 3", "stand-in: asked to end"]),
    ("the time runs out first", 3, 3, "0 2", WAIT, 124,
     ["stand-in: asked to end",
      "stop-at-count: the table showed 2 units, not 3, when the 3 s ran out; the program was stopped"]),
    ("the time runs out before any count", 5, 3, "", WAIT, 124,
     ["stand-in: asked to end",
      "stop-at-count: the table showed 0 units, not 5, when the 3 s ran out; the program was stopped"]),
    ("the program ends by itself, with 0", 3, 60, "0 2", "exit 0", 1,
     ["TQ Kelvane: device count 2",
      "stop-at-count: the program ended (exit status 0) before its table showed 3 units (it showed 2)"]),
    ("the program ends by itself, with 7", 3, 60, "0 1", "exit 7", 7,
     ["TQ Kelvane: device count 1",
      "stop-at-count: the program ended (exit status 7) before its table showed 3 units (it showed 1)"]),
]


class StopAtCount(unittest.TestCase):
    def test_cases(self):
        for name, units, seconds, counts, then, status, last in CASES:
            with self.subTest(name):
                program = TRAP + (COUNTS % counts if counts else "") + then
                r = subprocess.run(["bash", STOP_AT_COUNT, str(units), str(seconds), "bash", "-c", program],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-2:], last)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
