#!/usr/bin/python3
"""The simulated fleet: any number of units, each at its own IPv4 address, answering the
varn protocol (docs/varn-protocol.md), each with a real FTP and SFTP server.

    /usr/bin/python3 tools/fleet/fleet.py --fleet FILE [--dev IFACE] [--workdir DIR]
        [--journal FILE] [--control SOCKET] [--objects obj_tq.eol] [--quiet]
        [--exit-on-stdin-eof]

Run it on the fleet side of tools/fleet/netns.sh (never in the host's own namespace):
with --dev it adds every unit address to that interface. It prints "READY <units>" on
standard output once every unit listens (or "ERROR <text>" and exits 1). SIGTERM or
SIGINT end it. Fleet file, journal and control commands: tools/fleet/README.md.
"""

import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleetfile  # noqa: E402
import objlist  # noqa: E402
import units as unitmod  # noqa: E402
import varnwire  # noqa: E402

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class Journal:
    """Every request received, one flat JSON object per line, flushed at once."""

    def __init__(self, path):
        self.f = open(path, "a", encoding="utf-8") if path else None
        self.seq = 0
        self.lock = threading.Lock()

    def write(self, **fields):
        with self.lock:
            self.seq += 1
            if self.f is None:
                return
            entry = {"seq": self.seq, "time": round(time.time(), 6)}
            entry.update(fields)
            self.f.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self.f.flush()


class Fleet:
    def __init__(self, config, olist, consts, dev, workdir, journal, quiet):
        self.config = config
        self.olist = olist
        self.consts = consts
        self.guard = consts["SysResetGuard"]
        self.udp_port = consts["UdpPort"]
        self.tcp_port = consts["TcpPort"]
        self.dev = dev
        self.workdir = workdir
        self.journal = journal
        self.quiet = quiet
        self.units = [unitmod.Unit(u, olist, self.guard) for u in config["units"]]
        self.by_ip = {}
        self.by_mac = {u.mac_bytes: u for u in self.units}
        for u in self.units:
            self.by_ip.setdefault(u.ip, []).append(u)
        self.sessions = set()
        self.udp = None
        self.loop = None
        self.ftp = None
        self.sftp = None
        self.stopping = asyncio.Event()
        self.garbage_count = 0

    def log(self, text):
        if not self.quiet:
            sys.stderr.write("fleet: %s\n" % text)

    # -- addresses ---------------------------------------------------------------------

    def _ip_cmd(self, lines):
        if not self.dev or not lines:
            return
        r = subprocess.run(["ip", "-force", "-batch", "-"], input="\n".join(lines) + "\n",
                           text=True, capture_output=True)
        if r.returncode != 0 and "File exists" not in r.stderr:
            self.log("ip: %s" % r.stderr.strip())

    def add_addresses(self, unit_list):
        self._ip_cmd(["addr replace %s/%d dev %s" % (u.ip, u.prefix(), self.dev) for u in unit_list])

    # -- start and stop ----------------------------------------------------------------

    async def start(self):
        self.loop = asyncio.get_running_loop()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, max(soft, 8 * len(self.units) + 256))
        if want > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        if self.dev:
            # Removing a unit's old address must not remove the others of its subnet.
            for name in ("all", self.dev):
                try:
                    with open("/proc/sys/net/ipv4/conf/%s/promote_secondaries" % name, "w") as f:
                        f.write("1")
                except OSError as e:
                    self.log("promote_secondaries: %s" % e)
        self.add_addresses(self.units)

        # One UDP socket for every unit: IP_PKTINFO tells which address a datagram was
        # sent to (a unit's, or a broadcast); answers leave from the unit's address.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("0.0.0.0", self.udp_port))
        s.setblocking(False)
        self.udp = s
        self.loop.add_reader(s.fileno(), self._on_udp_readable)

        self.tcp = await asyncio.start_server(self._on_session, "0.0.0.0", self.tcp_port,
                                              reuse_address=True, backlog=512)

        for u in self.units:
            if u.cfg["files"]["upload_watch"]:
                self._watch_uploads(u, u.cfg["files"]["upload_watch"])

        if any(u.cfg["files"]["ftp"] or u.cfg["files"]["sftp"] for u in self.units):
            import unitfiles  # the file servers are loaded only when some unit has them
            import asyncssh
            self.unitfiles = unitfiles
            self.ftp = unitfiles.FtpPool()
            self.sftp = unitfiles.SftpServers(asyncssh.generate_private_key("ssh-ed25519"))
            for u in self.units:
                u.root = unitfiles.make_root(self.workdir, u.cfg)
                await self.start_file_servers(u)

    async def start_file_servers(self, u):
        files = u.cfg["files"]
        creds = self.config["credentials"]
        key = u.mac.replace(":", "")
        if files["ftp"]:
            self.ftp.start_server(key, u.root, u.ip, creds["user"], creds["password"],
                                  files["rate"], files["read_only"], files["locked"])
        if files["sftp"]:
            await self.sftp.start_server(key, u.root, u.ip, creds["user"], creds["password"],
                                         files["rate"], files["read_only"], files["locked"],
                                         lambda _k, path, unit=u: self._on_upload(unit, path),
                                         files["hang_at_close"], files["fail_close"])

    async def stop_file_servers(self, u):
        key = u.mac.replace(":", "")
        if self.ftp:
            await self.loop.run_in_executor(None, self.ftp.stop_server, key)
        if self.sftp:
            await self.sftp.stop_server(key)

    async def close(self):
        if self.udp is not None:
            self.loop.remove_reader(self.udp.fileno())
            self.udp.close()
        self.tcp.close()
        for w in list(self.sessions):
            w.close()
        if self.ftp:
            self.ftp.close()
        if self.sftp:
            await self.sftp.close()

    # -- UDP: discovery probes and raw batches -----------------------------------------

    def _on_udp_readable(self):
        for _ in range(256):
            try:
                data, anc, _flags, src = self.udp.recvmsg(65535, socket.CMSG_SPACE(12))
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                self.log("udp receive: %s" % e)
                return
            dst = None
            for level, typ, cdata in anc:
                if level == socket.IPPROTO_IP and typ == IP_PKTINFO and len(cdata) >= 12:
                    dst = socket.inet_ntoa(cdata[8:12])
            try:
                self.on_datagram(data, src, dst)
            except Exception as e:  # noqa: BLE001 - a bad datagram never stops the fleet
                self.log("datagram from %s: %r" % (src, e))

    def send_from(self, unit_ip, dst, data):
        """Sends one datagram from a unit's address."""
        pktinfo = struct.pack("=I4s4s", 0, socket.inet_aton(unit_ip), b"\0\0\0\0")
        try:
            self.udp.sendmsg([data], [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)], 0, dst)
        except OSError as e:
            self.log("udp send to %s: %s" % (dst, e))

    def answer_later(self, unit, dst, data, copies=None):
        delay = unit.cfg["answer_delay"]
        n = copies if copies is not None else unit.cfg["answer_copies"]
        ip = unit.ip

        def go():
            if unit.silent():
                return
            for _ in range(n):
                self.send_from(ip, dst, data)
        if delay > 0:
            self.loop.call_later(delay, go)
        else:
            go()

    def on_datagram(self, data, src, dst):
        varnwire.handle_datagram(self, data, src, dst)

    # -- TCP: unit sessions ------------------------------------------------------------

    async def _on_session(self, reader, writer):
        local = writer.get_extra_info("sockname")
        peer = writer.get_extra_info("peername")
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        unit = self.unit_at(local[0]) if local else None
        if unit is None or unit.silent():
            # A silent or rebooting unit takes no session: close without a word.
            writer.close()
            return
        self.sessions.add(writer)
        try:
            await varnwire.run_session(self, unit, reader, writer, peer)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            self.sessions.discard(writer)
            for u in self.units:
                u_subs = getattr(u, "subscribers", None)
                if u_subs:
                    u_subs.pop(writer, None)
            try:
                writer.close()
            except Exception:  # noqa: BLE001
                pass

    def unit_at(self, ip):
        lst = self.by_ip.get(ip)
        if not lst:
            return None
        for u in lst:
            if not u.silent():
                return u
        return lst[0]

    # -- what a write leads to ---------------------------------------------------------

    def apply_write(self, unit, oid, dtype, data, via, src, batch=None, index=None):
        status, effect = unit.apply_write(oid, dtype, data)
        info = self.olist.by_id.get(oid)
        self.journal.write(unit=unit.mac, unit_ip=unit.ip, via=via, src=src, op="set",
                           batch=batch, index=index, id="0x%X" % oid,
                           mnemonic=info.mnemonic if info else None, type=dtype,
                           data=bytes(data).hex(), status=unitmod.STATUS_NAMES.get(status, status))
        if effect == "reboot":
            self.loop.call_soon(self.reboot, unit)
        elif effect == "changed":
            self.push(unit, oid)
        return status

    def reboot(self, unit):
        if unit.silent() and not unit.cfg["silent"]:
            return  # already rebooting
        old_ip, old_prefix = unit.ip, unit.prefix()
        unit.rebooting_until = time.monotonic() + unit.cfg["reboot_time"]
        self.journal.write(unit=unit.mac, unit_ip=unit.ip, event="reboot-start")
        # Sessions end with the reboot.
        subs = getattr(unit, "subscribers", {})
        for w in list(subs):
            w.close()
        subs.clear()

        async def come_back():
            await self.stop_file_servers(unit)
            # A rebooting unit is off the network: its address goes away (unless another
            # unit has it too), so connections time out as they would on a real link.
            if not any(u is not unit and u.ip == old_ip for u in self.units):
                self._ip_cmd(["addr del %s/%d dev %s" % (old_ip, old_prefix, self.dev)])
            await asyncio.sleep(max(0.0, unit.rebooting_until - time.monotonic()))
            new_ip = unit.finish_reboot()
            if new_ip != old_ip:
                self.by_ip[old_ip] = [u for u in self.by_ip.get(old_ip, []) if u is not unit]
                if not self.by_ip[old_ip]:
                    del self.by_ip[old_ip]
                self.by_ip.setdefault(new_ip, []).append(unit)
            self.add_addresses([unit])
            error = None
            if unit.root is not None:
                try:
                    await self.start_file_servers(unit)
                except OSError as e:
                    error = "file servers: %s" % e
                    self.log("file servers of %s at %s: %s" % (unit.mac, unit.ip, e))
            # A unit back without its file servers says so in the journal, where tests look.
            self.journal.write(unit=unit.mac, unit_ip=unit.ip, event="reboot-done", error=error)
        self.loop.create_task(come_back())

    def push(self, unit, oid):
        varnwire.push_value(self, unit, oid)

    def _watch_uploads(self, unit, root):
        """For a unit whose SFTP side is another server (vsftpd, sshd) serving `root`: every
        file written and closed in <root>/update/ counts as an upload to the unit's SFTP
        server (inotify IN_CLOSE_WRITE, and IN_MOVED_TO for a file renamed into place)."""
        import ctypes
        import ctypes.util
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        in_close_write, in_moved_to, in_nonblock, in_cloexec = 0x8, 0x80, 0o4000, 0o2000000
        fd = libc.inotify_init1(in_nonblock | in_cloexec)
        folder = os.path.join(root, "update")
        if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), in_close_write | in_moved_to) < 0:
            raise OSError(ctypes.get_errno(), "cannot watch %s" % folder)

        def readable():
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return
            pos = 0
            while pos + 16 <= len(data):
                _wd, _mask, _cookie, size = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + size].split(b"\0", 1)[0].decode(errors="replace")
                pos += 16 + size
                if name:
                    self._on_upload(unit, "update/" + name)
        self.loop.add_reader(fd, readable)

    def _on_upload(self, unit, path):
        """Called by the unit's SFTP server (or the watch of another server's folder) when a
        file written by a client is closed."""
        norm = "/" + path.strip("/")
        self.journal.write(unit=unit.mac, unit_ip=unit.ip, event="sftp-upload", path=norm)
        if norm != "/update/tqupdate.tgz":
            return
        status_id = self.olist.id_of("HMI_UPDATE_STATUS")
        if status_id is None:
            return

        async def install():
            for v in unit.cfg["install_status"]:
                await asyncio.sleep(unit.cfg["install_interval"])
                if unit.cfg["install_status_type"] == 1:
                    # Typed as bytes: the integer's four bytes in the order the
                    # scanner's machine reads them (a Byte value is carried unchanged).
                    unit.values[status_id] = (1, struct.pack("<i", v))
                else:
                    unit.values[status_id] = (3, struct.pack(">i", v))
                self.journal.write(unit=unit.mac, unit_ip=unit.ip, event="install-status", value=v)
                self.push(unit, status_id)
        self.loop.create_task(install())

    # -- control socket ----------------------------------------------------------------

    async def on_control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    cmd = json.loads(line)
                    reply = await self.control(cmd)
                except Exception as e:  # noqa: BLE001 - reported to the client
                    reply = {"ok": False, "error": str(e)}
                writer.write((json.dumps(reply, separators=(",", ":")) + "\n").encode())
                await writer.drain()
        finally:
            writer.close()

    def _unit_of(self, cmd):
        mac = cmd.get("unit")
        for u in self.units:
            if mac and u.mac == fleetfile.normalise_mac(mac):
                return u
        raise ValueError("no unit %r" % mac)

    async def control(self, cmd):
        c = cmd.get("cmd")
        if c == "state":
            if "unit" in cmd:
                return {"ok": True, "unit": self._unit_of(cmd).state()}
            return {"ok": True, "units": [u.state() for u in self.units]}
        if c == "set":
            u = self._unit_of(cmd)
            for k, v in cmd.get("behaviour", {}).items():
                if k not in fleetfile.BEHAVIOUR_DEFAULTS:
                    raise ValueError("unknown behaviour %r" % k)
                u.cfg[k] = v
            if u.cfg.get("answer_twice") and u.cfg["answer_copies"] < 2:
                u.cfg["answer_copies"] = 2
            for m, v in cmd.get("objects", {}).items():
                info = self.olist.by_mnemonic.get(m)
                if info is None:
                    raise ValueError("unknown object %r" % m)
                u.values[info.id] = (info.type, unitmod.encode_value(info, v, "control"))
                self.push(u, info.id)
            return {"ok": True}
        if c == "push":
            u = self._unit_of(cmd)
            info = self.olist.by_mnemonic.get(cmd.get("object", ""))
            if info is None:
                raise ValueError("unknown object")
            if "value" in cmd:
                u.values[info.id] = (info.type, unitmod.encode_value(info, cmd["value"], "push"))
            self.push(u, info.id)
            return {"ok": True}
        if c == "send":
            # Raw bytes from a unit's address (or any fleet address) to the scanner side:
            # {"cmd": "send", "from": ip, "to": ip, "port": n, "hex": "..."}.
            data = bytes.fromhex(cmd["hex"])
            self.send_from(cmd["from"], (cmd["to"], int(cmd["port"])), data)
            return {"ok": True}
        if c == "journal-mark":
            self.journal.write(event="mark", text=str(cmd.get("text", "")))
            return {"ok": True}
        if c == "stop":
            self.loop.call_soon(self.stopping.set)
            return {"ok": True}
        raise ValueError("unknown command %r" % c)


def foreign_interfaces():
    """Interfaces of this network namespace that are not loopback or one of ours: on the
    fleet side of tools/fleet/netns.sh there are none."""
    # Tunnel modules put their fallback devices into every new namespace: not a network.
    fallback = {"tunl0", "sit0", "ip6tnl0", "gre0", "gretap0", "erspan0", "ip_vti0",
                "ip6_vti0", "ip6gre0", "ip6erspan0"}
    return [name for _, name in socket.if_nameindex()
            if name != "lo" and not name.startswith("tq") and name not in fallback]


async def amain(args):
    foreign = foreign_interfaces()
    if foreign and not args.any_namespace:
        sys.stdout.write("ERROR refusing to run beside the interfaces %s: run on the fleet side "
                         "of tools/fleet/netns.sh\n" % ", ".join(foreign))
        sys.stdout.flush()
        return 1
    try:
        config = fleetfile.load(args.fleet)
        olist = objlist.load(args.objects)
        if olist.errors:
            raise fleetfile.FleetFileError("object list: " + "; ".join(olist.errors[:5]))
        consts = objlist.read_constants(args.constants)
        for k in ("SysResetGuard", "UdpPort", "TcpPort"):
            if k not in consts:
                raise fleetfile.FleetFileError("constant %s missing in %s" % (k, args.constants))
        os.makedirs(args.workdir, exist_ok=True)
        fleet = Fleet(config, olist, consts, args.dev, args.workdir, Journal(args.journal), args.quiet)
        await fleet.start()
    except Exception as e:  # noqa: BLE001 - any start-up failure is reported on one line
        sys.stdout.write("ERROR %s: %s\n" % (type(e).__name__, e))
        sys.stdout.flush()
        return 1

    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(s, fleet.stopping.set)
    if args.exit_on_stdin_eof:
        def watch():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            loop.call_soon_threadsafe(fleet.stopping.set)
        threading.Thread(target=watch, daemon=True).start()
    control = None
    if args.control:
        try:
            os.unlink(args.control)
        except FileNotFoundError:
            pass
        control = await asyncio.start_unix_server(fleet.on_control, path=args.control)

    sys.stdout.write("READY %d\n" % len(fleet.units))
    sys.stdout.flush()
    await fleet.stopping.wait()
    if control:
        control.close()
    await fleet.close()
    return 0


def main():
    p = argparse.ArgumentParser(description="simulated fleet of units")
    p.add_argument("--fleet", required=True, help="fleet file (JSON)")
    p.add_argument("--dev", help="interface that gets the unit addresses (fleet side)")
    p.add_argument("--workdir", default=None, help="folder for the units' file-server roots")
    p.add_argument("--journal", help="journal file (JSON lines), appended to")
    p.add_argument("--control", help="Unix socket for control commands")
    p.add_argument("--objects", default=objlist.default_object_list_path(), help="object list")
    p.add_argument("--constants", default=objlist.constants_header_path(),
                   help="varnlib's Constants.h (SYS_RESET guard and ports)")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--any-namespace", action="store_true",
                   help="run even where the namespace has other interfaces than loopback and "
                        "tools/fleet/netns.sh's veth ends (never on a real network)")
    args = p.parse_args()
    if args.workdir is None:
        import tempfile
        args.workdir = tempfile.mkdtemp(prefix="tqfleet-")
    if args.quiet:
        import logging
        logging.disable(logging.CRITICAL)
    return asyncio.run(amain(args))


if __name__ == "__main__":
    sys.exit(main())
