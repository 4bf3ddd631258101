#!/usr/bin/python3
"""The unit simulator end to end, in a fresh namespace pair, spoken to from the scanner
side with the protocol's own codec: discovery answers, raw batches by MAC, unit sessions
with pushes, writes applied as a unit applies them (reboot to a new address), the file
servers and the installation pushes after an SFTP upload, and the journal."""

import contextlib
import ftplib
import io
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_harness import FleetRun  # noqa: E402
import varnwire as w  # noqa: E402

warnings.filterwarnings("ignore")

MAC1, MAC2, MAC3, MAC4 = ("02:54:51:00:00:01", "02:54:51:00:00:02", "02:54:51:00:00:03",
                          "02:54:51:00:00:04")
FLEET = {
    "defaults": {"reboot_time": 0.4, "files": {"ftp": False, "sftp": False}},
    "units": [
        {"mac": MAC1, "ip": "10.77.0.10",
         "objects": {"DEV_UNIT_NAME": "Stage left", "DEV_TYPE": 512}},
        {"mac": MAC2, "ip": "10.77.0.11", "answer_twice": True,
         "install_status": [1, 2], "install_interval": 0.05,
         "files": {"ftp": True, "sftp": True, "tree": {"C:/log/amp.log": "ok\n"}},
         "objects": {"DEV_UNIT_NAME": "Stage right"}},
        {"mac": MAC3, "ip": "10.77.0.12", "silent": True},
        # Another subnet: not reachable by address, only by MAC (raw broadcast).
        {"mac": MAC4, "ip": "192.168.50.7", "refuse_writes": ["HMI_BLINK_ENABLE"]},
        # File servers that refuse writes and move data at 40 kB/s.
        {"mac": "02:54:51:00:00:05", "ip": "10.77.0.13",
         "files": {"ftp": True, "sftp": False, "read_only": True, "rate": 40000,
                   "tree": {"A:/log/big.log": "x" * 20000}}},
        # Two units configured with one address: both answer.
        {"mac": "02:54:51:00:00:21", "ip": "10.77.0.20"},
        {"mac": "02:54:51:00:00:22", "ip": "10.77.0.20", "shared_ip": True},
    ],
}


def i32(v):
    return {"type": 3, "data": struct.pack(">i", v)}


def probe(run, ip, ids, seq=1, scan=0x1234, max_len=0, wait=0.4, expect=None):
    """Sends one probe; collects answers for `wait` seconds (or until `expect` came, plus a
    short grace period for unexpected extra answers)."""
    s = run.udp()
    s.sendto(w.encode({"type": w.PROBE, "sequence": seq, "scan_id": scan,
                       "max_value_length": max_len, "object_ids": ids}), (ip, 17301))
    answers = []
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            data, src = s.recvfrom(65535)
        except socket.timeout:
            continue
        answers.append((w.decode(data), src))
        if expect is not None and len(answers) >= expect:
            deadline = min(deadline, time.monotonic() + 0.1)
    s.close()
    return answers


def raw(run, mac, requests, ip="0.0.0.0", seq=1):
    s = run.udp(broadcast=True)
    s.sendto(w.encode({"type": w.RAW_BATCH, "sequence": seq, "mac": mac, "ip": ip,
                       "requests": requests}), ("255.255.255.255", 17301))
    s.close()


def setreq(oid, value):
    return {"operation": 2, "object_id": oid, "value": value}


class Session:
    def __init__(self, ip):
        self.s = socket.create_connection((ip, 17302), timeout=3)
        self.seq = 0
        self.buf = b""
        self.pushes = []

    def send(self, m):
        self.seq += 1
        m["sequence"] = self.seq
        self.s.sendall(w.encode(m))
        return self.seq

    def frame(self):
        while True:
            if len(self.buf) >= 12:
                _, _, _, length = w.decode_header(self.buf)
                if len(self.buf) >= 12 + length:
                    f, self.buf = self.buf[:12 + length], self.buf[12 + length:]
                    return w.decode(f)
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def call(self, m):
        seq = self.send(m)
        while True:
            f = self.frame()
            if f["type"] == w.PUSH:
                self.pushes.append(f)
            elif f["sequence"] == seq:
                return f

    def wait_push(self, timeout=3.0):
        if self.pushes:
            return self.pushes.pop(0)
        self.s.settimeout(timeout)
        f = self.frame()
        self.s.settimeout(3)
        return f

    def close(self):
        self.s.close()


class SimulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = FleetRun(FLEET).__enter__()
        cls.ids = [cls.fleet.oid(m) for m in ("DEV_TYPE", "DEV_UNIT_NAME", "NETHOST_IP", "SYS_RESET")]

    @classmethod
    def tearDownClass(cls):
        cls.fleet.__exit__(None, None, None)

    def test_discovery_answers_from_the_units_own_address(self):
        run = self.fleet
        answers = probe(run, "10.77.0.10", self.ids, seq=9, scan=77, expect=1)
        self.assertEqual(len(answers), 1)
        m, src = answers[0]
        self.assertEqual(src, ("10.77.0.10", 17301))
        self.assertEqual((m["type"], m["sequence"], m["scan_id"]), (w.ANSWER, 9, 77))
        unit = m["units"][0]
        self.assertEqual(unit["mac"], MAC1)
        got = {o["id"]: o["value"] for o in unit["objects"]}
        # SYS_RESET is write-only: not in the answer; the rest in the order asked.
        self.assertEqual([o["id"] for o in unit["objects"]], self.ids[:3])
        self.assertEqual(got[self.ids[0]], i32(512))
        self.assertEqual(got[self.ids[1]]["data"], b"Stage left")
        self.assertEqual(got[self.ids[2]]["data"],
                         bytes([10, 77, 0, 10, 255, 255, 255, 0, 0, 0, 0, 0]))
        e = run.wait_journal(via="probe", unit=MAC1, scan_id=77)
        self.assertEqual(len(e), 1)
        self.assertTrue(e[0]["src"].startswith("10.77.0.1:"))

    def test_discovery_behaviours(self):
        run = self.fleet
        cases = [("10.77.0.11", 0, 2, "answer twice"), ("10.77.0.12", 0, 0, "silent"),
                 ("10.77.0.99", 0, 0, "no unit")]
        for ip, max_len, count, what in cases:
            with self.subTest(what):
                self.assertEqual(len(probe(run, ip, self.ids, expect=count or None, wait=0.3)), count)
        macs = sorted(m["units"][0]["mac"] for m, _ in probe(run, "10.77.0.20", self.ids, expect=2))
        self.assertEqual(macs, ["02:54:51:00:00:21", "02:54:51:00:00:22"])
        # Values are cut to whole elements of the maximum length.
        m, _ = probe(run, "10.77.0.10", self.ids, max_len=5, expect=1)[0]
        vals = {o["id"]: o["value"]["data"] for o in m["units"][0]["objects"]}
        self.assertEqual(vals[self.ids[1]], b"Stage")
        self.assertEqual(vals[self.ids[2]], bytes([10, 77, 0, 10, 255]))
        # A garbage behaviour sends malformed datagrams ahead of the real answer.
        run.control({"cmd": "set", "unit": MAC1, "behaviour": {"garbage": 7}})
        s = run.udp()
        s.settimeout(0.5)
        s.sendto(w.encode({"type": w.PROBE, "sequence": 1, "scan_id": 5, "max_value_length": 0,
                           "object_ids": self.ids}), ("10.77.0.10", 17301))
        good = bad = 0
        try:
            while True:
                data, _ = s.recvfrom(65535)
                try:
                    w.decode(data)
                    good += 1
                except w.WireError:
                    bad += 1
        except socket.timeout:
            pass
        s.close()
        run.control({"cmd": "set", "unit": MAC1, "behaviour": {"garbage": 0}})
        self.assertEqual((good, bad), (1, 7))

    def test_raw_batches_reach_only_the_addressed_mac(self):
        run = self.fleet
        name, blink = run.oid("DEV_UNIT_NAME"), run.oid("HMI_BLINK_ENABLE")
        cases = [
            # (mac, request, expected status, what)
            (MAC4, setreq(name, {"type": 1, "data": b"Far away"}), "ok", "other subnet, by MAC"),
            (MAC4, setreq(blink, i32(1)), "refused", "refused write"),
            (MAC1, setreq(0, i32(1)), "unknown-object", "id 0"),
            (MAC1, setreq(name, i32(1)), "wrong-data-type", "Int32 into a Byte object"),
            (MAC1, setreq(run.oid("DEV_TYPE"), i32(1)), "refused", "read-only object"),
            (MAC1, setreq(run.oid("SYS_RESET"), i32(1234)), "bad-value", "reset without guard"),
            (MAC1, {"operation": 7, "object_id": name, "value": w.EMPTY}, "unsupported-operation",
             "unknown operation"),
        ]
        for i, (mac, req, status, what) in enumerate(cases):
            with self.subTest(what):
                raw(run, mac, [req], seq=100 + i)
                e = run.wait_journal(via="raw", batch=100 + i)
                self.assertEqual(len(e), 1, e)
                self.assertEqual((e[0]["unit"], e[0]["status"]), (mac, status))
        state = run.control({"cmd": "state", "unit": MAC4})["unit"]
        self.assertEqual(state["objects"]["DEV_UNIT_NAME"], "Far away")
        self.assertEqual(state["objects"]["HMI_BLINK_ENABLE"], 0)
        raw(run, "02:00:00:00:00:99", [setreq(name, {"type": 1, "data": b"x"})], seq=200)
        self.assertEqual(run.wait_journal(via="raw", sequence=200)[0]["ignored"], "no-such-unit")
        # Nothing else was applied to any other unit.
        for mac in (MAC2, MAC3):
            self.assertFalse([e for e in run.journal(via="raw", unit=mac) if e.get("status")])

    def test_session_request_subscription_and_push(self):
        run = self.fleet
        s = Session("10.77.0.10")
        ack = s.call({"type": w.HELLO})
        self.assertEqual((ack["type"], ack["status"], ack["mac"]), (w.HELLO_ACK, 0, MAC1))
        blink = run.oid("HMI_BLINK_ENABLE")
        sub = s.call({"type": w.SUBSCRIBE, "object_id": blink})
        self.assertEqual((sub["status"], sub["value"]), (0, i32(0)))
        resp = s.call({"type": w.REQUEST, "requests": [
            setreq(blink, i32(1)),
            {"operation": 1, "object_id": run.oid("DEV_UNIT_NAME"), "value": w.EMPTY},
            {"operation": 1, "object_id": run.oid("SYS_RESET"), "value": w.EMPTY},
            setreq(0, i32(0))]})
        self.assertEqual([r["status"] for r in resp["results"]], [0, 0, 3, 1])
        self.assertEqual(resp["results"][0]["value"], i32(1))
        push = s.wait_push()
        self.assertEqual((push["type"], push["object_id"], push["value"]), (w.PUSH, blink, i32(1)))
        # A raw write by someone else is pushed too.
        raw(run, MAC1, [setreq(blink, i32(0))], seq=300)
        push = s.wait_push()
        self.assertEqual(push["value"], i32(0))
        self.assertEqual(s.call({"type": w.PING})["type"], w.PONG)
        self.assertEqual(s.call({"type": w.UNSUBSCRIBE, "object_id": blink})["status"], 0)
        # An unknown message type ends the session.
        s.s.sendall(bytes.fromhex("564e017f0000000900000000"))
        with self.assertRaises((ConnectionError, socket.timeout, OSError)):
            s.frame()
        s.close()
        self.assertTrue(run.wait_journal(via="session", op="subscribe", unit=MAC1))

    def test_malformed_input_is_dropped_and_the_unit_keeps_answering(self):
        run = self.fleet
        vectors = os.path.join(os.environ.get("TQ_SOURCE_DIR", os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")), "tests", "platform_standins", "varnlib", "vectors")
        bad = sorted(f for f in os.listdir(vectors) if f.startswith("bad_"))
        self.assertGreater(len(bad), 5)
        u = run.udp()
        for name in bad:
            with open(os.path.join(vectors, name), "rb") as f:
                data = f.read()
            u.sendto(data, ("10.77.0.10", 17301))
            # The same bytes as a session's first and as a later message.
            for first in (True, False):
                s = Session("10.77.0.10")
                if not first:
                    s.call({"type": w.HELLO})
                s.s.sendall(data)
                s.s.settimeout(0.5)  # a frame cut short leaves the unit waiting for the rest
                with self.assertRaises((ConnectionError, OSError)):
                    while True:
                        f = s.frame()
                        self.assertNotEqual(f["type"], w.RESPONSE)
                s.close()
        u.close()
        self.assertGreaterEqual(len(run.wait_journal(event="malformed", via="udp", count=len(bad))),
                                len(bad))
        self.assertEqual(len(probe(run, "10.77.0.10", self.ids, expect=1)), 1)

    def test_first_message_must_be_hello(self):
        s = Session("10.77.0.10")
        s.send({"type": w.PING})
        with self.assertRaises((ConnectionError, OSError)):
            s.frame()
        s.close()

    def test_reset_applies_new_address_after_the_reboot(self):
        run = self.fleet
        ipid, reset = run.oid("NETHOST_IP"), run.oid("SYS_RESET")
        guard = run.consts["SysResetGuard"]
        new = bytes([10, 77, 0, 60, 255, 255, 255, 0, 10, 77, 0, 254])
        raw(run, MAC1, [setreq(ipid, {"type": 1, "data": new}), setreq(reset, i32(guard))], seq=400)
        run.wait_journal(event="reboot-start", unit=MAC1)
        t0 = time.monotonic()
        self.assertEqual(probe(run, "10.77.0.10", self.ids, wait=0.2), [])  # silent while rebooting
        run.wait_journal(event="reboot-done", unit=MAC1, timeout=5)
        self.assertGreaterEqual(time.monotonic() - t0, 0.1)
        self.assertEqual(probe(run, "10.77.0.10", self.ids, wait=0.2), [])
        m, src = probe(run, "10.77.0.60", self.ids, expect=1)[0]
        self.assertEqual(src[0], "10.77.0.60")
        vals = {o["id"]: o["value"]["data"] for o in m["units"][0]["objects"]}
        self.assertEqual(vals[ipid], new)
        # And back, so that the other cases keep their address.
        old = bytes([10, 77, 0, 10, 255, 255, 255, 0, 0, 0, 0, 0])
        raw(run, MAC1, [setreq(ipid, {"type": 1, "data": old}), setreq(reset, i32(guard))], seq=401)
        run.wait_journal(event="reboot-done", unit=MAC1, count=2, timeout=5)
        self.assertEqual(len(probe(run, "10.77.0.10", self.ids, expect=1)), 1)

    def test_file_server_refusals_and_throttle(self):
        import io
        ftp = ftplib.FTP()
        ftp.connect("10.77.0.13", 21, timeout=5)
        ftp.login("vax", "plimbo")
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR /A:/update/tqupdate.pkg", io.BytesIO(b"pkg"))
        out = io.BytesIO()
        t0 = time.monotonic()
        ftp.retrbinary("RETR /A:/log/big.log", out.write)
        elapsed = time.monotonic() - t0
        ftp.quit()
        self.assertEqual(len(out.getvalue()), 20000)
        self.assertGreater(elapsed, 0.25)  # 20 kB at 40 kB/s: about half a second

    def test_file_servers_and_installation_pushes(self):
        import asyncio
        import asyncssh
        run = self.fleet
        ftp = ftplib.FTP()
        ftp.connect("10.77.0.11", 21, timeout=5)
        ftp.login("vax", "plimbo")
        self.assertTrue({"A:", "C:", "update"} <= set(ftp.nlst("/")))
        self.assertEqual(ftp.nlst("/C:/log/"), ["amp.log"])
        ftp.quit()
        with self.assertRaises(ftplib.error_perm):
            ftplib.FTP("10.77.0.11", "vax", "wrong", timeout=5)

        s = Session("10.77.0.11")
        s.call({"type": w.HELLO})
        status = run.oid("HMI_UPDATE_STATUS")
        self.assertEqual(s.call({"type": w.SUBSCRIBE, "object_id": status})["status"], 0)

        async def upload():
            async with asyncssh.connect("10.77.0.11", 22, username="vax", password="plimbo",
                                        known_hosts=None) as conn:
                async with conn.start_sftp_client() as sftp:
                    async with sftp.open("/update/lock", "wb"):
                        pass
                    async with sftp.open("/update/tqupdate.tgz", "wb") as f:
                        await f.write(b"x" * 1000)
        asyncio.run(upload())
        values = [struct.unpack(">i", s.wait_push()["value"]["data"])[0] for _ in range(2)]
        self.assertEqual(values, [1, 2])
        s.close()
        ups = run.journal(event="sftp-upload", unit=MAC2)
        self.assertEqual([e["path"] for e in ups], ["/update/lock", "/update/tqupdate.tgz"])


class FtpPoolTest(unittest.TestCase):
    """The units' FTP servers (unitfiles.FtpPool): a server loop that fails says so on
    standard error, with the cause; one that is stopped ends quietly."""

    def serve(self, loop_failure):
        import unitfiles
        from pyftpdlib.ioloop import IOLoop

        root = tempfile.mkdtemp(prefix="tqftppool-")
        pool = unitfiles.FtpPool()
        original = IOLoop.loop
        err = io.StringIO()
        try:
            with contextlib.redirect_stderr(err):
                if loop_failure:
                    def broken(_self, *_args, **_kwargs):
                        raise RuntimeError("loop broke")
                    IOLoop.loop = broken
                pool.start_server("025451000001", root, "127.0.0.1", "vax", "plimbo", 0, False, [])
                thread = pool.servers["025451000001"][2]
                if loop_failure:
                    thread.join(10)
                    self.assertFalse(thread.is_alive())
                pool.close()
        finally:
            IOLoop.loop = original
            shutil.rmtree(root)
        return err.getvalue()

    def test_a_failing_loop_is_logged(self):
        log = self.serve(loop_failure=True)
        self.assertIn("fleet: the FTP server of unit 025451000001 (127.0.0.1) ended", log)
        self.assertIn("RuntimeError: loop broke", log)

    def test_a_stopped_server_ends_quietly(self):
        self.assertEqual(self.serve(loop_failure=False), "")


if __name__ == "__main__":
    unittest.main()
