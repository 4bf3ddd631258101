"""Test harness: a fleet in a fresh namespace pair, and this process on the scanner side.

Used by the simulator's own tests. The calling process moves into the scanner-side
namespace (setns on the only thread) for the duration of the `with` block.
"""

import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("TQ_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FLEET_DIR = os.path.join(SOURCE, "tools", "fleet")
sys.path.insert(0, FLEET_DIR)

import varnwire  # noqa: E402,F401
import objlist  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e))
    finally:
        os.close(fd)


class FleetRun:
    def __init__(self, fleet, scanner_addrs=("10.77.0.1/24",)):
        self.fleet = fleet
        self.scanner_addrs = scanner_addrs
        self.proc = None
        self.id = None

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="tqfleet-test-")
        path = os.path.join(self.work, "fleet.json")
        with open(path, "w") as f:
            json.dump(self.fleet, f)
        netns = os.path.join(FLEET_DIR, "netns.sh")
        subprocess.run(["bash", netns, "gc"], check=False)
        cmd = ["bash", netns, "up", "--owner", str(os.getpid())]
        for a in self.scanner_addrs:
            cmd += ["--scanner-addr", a]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        env = dict(line.split("=", 1) for line in out.split())
        self.id = env["TQ_NETNS_ID"]
        self.scanner_ns = env["TQ_NETNS_SCANNER"]
        self.fleet_if = env["TQ_VETH_FLEET"]
        self.scanner_if = env["TQ_VETH_SCANNER"]
        self.journal_path = os.path.join(self.work, "journal.jsonl")
        self.control_path = os.path.join(self.work, "control.sock")
        self.proc = subprocess.Popen(
            ["bash", netns, "fleet", self.id, "/usr/bin/python3", os.path.join(FLEET_DIR, "fleet.py"),
             "--fleet", path, "--dev", self.fleet_if, "--workdir", self.work,
             "--journal", self.journal_path, "--control", self.control_path, "--quiet",
             "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("READY"):
            self.__exit__(None, None, None)
            raise RuntimeError("fleet did not start: %r" % line)
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        setns("/run/netns/" + self.scanner_ns)
        self.olist = objlist.load(objlist.default_object_list_path())
        self.consts = objlist.read_constants()
        return self

    def __exit__(self, *exc):
        if getattr(self, "_home", None) is not None:
            _libc.setns(self._home, CLONE_NEWNET)
            os.close(self._home)
            self._home = None
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.id:
            subprocess.run(["bash", os.path.join(FLEET_DIR, "netns.sh"), "down", self.id],
                           check=False)
        if not os.environ.get("TQ_KEEP_FLEET_DIR"):
            subprocess.run(["rm", "-rf", self.work], check=False)
        return False

    # -- helpers -----------------------------------------------------------------------

    def oid(self, mnemonic):
        return self.olist.id_of(mnemonic)

    def journal(self, **match):
        out = []
        try:
            with open(self.journal_path) as f:
                for line in f:
                    e = json.loads(line)
                    if all(e.get(k) == v for k, v in match.items()):
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def wait_journal(self, count=1, timeout=5.0, **match):
        deadline = time.monotonic() + timeout
        while True:
            found = self.journal(**match)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def control(self, cmd):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(self.control_path)
        s.sendall((json.dumps(cmd) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        s.close()
        return json.loads(buf)

    def udp(self, broadcast=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.scanner_if.encode())
        s.bind((self.scanner_addrs[0].split("/")[0], 0))
        s.settimeout(0.1)
        return s
