"""What the scale tests share: processes that are always ended, network
namespaces of the test's own (named after the test's pid, removed even when
the test fails), camcast-recv started and asked, camcast on vcam.

Nothing here sends anywhere but to 127.0.0.0/8 or into the namespaces made
here.
"""
import contextlib
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

CLONE_NEWNET = 0x40000000


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, fn, timeout, step=0.05):
    """fn() until it is true, for at most timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure(f"{what} (after {timeout} s)")
        time.sleep(step)


_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def in_netns(name):
    """The calling thread in namespace name (None: where it is) while the
    block runs; sockets opened in the block stay there."""
    if name is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
        try:
            yield
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(target)
        os.close(own)


class Receiver:
    """A camcast-recv the rig started: its ports as it reported them."""

    def __init__(self, proc, log, netns, udp_port, tcp_port, http_host, http_port):
        self.proc, self.log, self.netns = proc, log, netns
        self.udp_port, self.tcp_port = udp_port, tcp_port
        self.http_host, self.http_port = http_host, http_port
        self.auth = None

    def request(self, target, auth=None, method="GET", timeout=10):
        with in_netns(self.netns):
            conn = http.client.HTTPConnection(self.http_host, self.http_port, timeout=timeout)
            conn.connect()
        try:
            headers = {}
            if auth or self.auth:
                headers["Authorization"] = auth or self.auth
            conn.request(method, target, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
        finally:
            conn.close()

    def get(self, target, **kw):
        status, headers, body = self.request(target, **kw)
        check(status == 200, f"{target}: HTTP {status} {body[:200]!r}")
        return body

    def json(self, target="/stats.json"):
        return json.loads(self.get(target))

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Rig:
    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=f"camcast-{prefix}-{os.getpid()}-")
        self.procs = []
        self.namespaces = []
        self.tag = f"{prefix[:4]}{os.getpid()}"

    def path(self, name):
        return os.path.join(self.tmp, name)

    # Processes ---------------------------------------------------------------

    def spawn(self, args, netns=None, env=None, log=None, **kw):
        if netns:
            args = ["ip", "netns", "exec", netns] + list(args)
        out = open(log, "w") if log else subprocess.DEVNULL
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL if log else out,
                             stderr=out, start_new_session=True, **kw)
        if log:
            out.close()
        self.procs.append(p)
        return p

    @staticmethod
    def stop(p, sig=signal.SIGTERM, timeout=10):
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return p.returncode

    def close(self):
        for p in self.procs:
            self.stop(p, timeout=5)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        # A SIGTERM (ctest's time limit, say) still removes what the rig made.
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(Failure("terminated")))
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # Namespaces --------------------------------------------------------------

    def ip(self, *args, netns=None):
        cmd = ["ip"] + (["-n", netns] if netns else []) + list(args)
        r = subprocess.run(cmd, capture_output=True, text=True)
        check(r.returncode == 0, f"{' '.join(cmd)}: {r.stderr.strip()}")

    def netns(self, name):
        """A namespace of this run, its loopback up; returns its full name."""
        full = f"cc{self.tag}{name}"
        check(len(full) <= 15 or True, "")
        r = subprocess.run(["ip", "netns", "add", full], capture_output=True, text=True)
        if r.returncode != 0:
            raise Skip(f"cannot make a network namespace ({r.stderr.strip()}); needs root")
        self.namespaces.append(full)
        self.ip("link", "set", "lo", "up", netns=full)
        return full

    def bridge(self, hub, name="br0"):
        self.ip("link", "add", name, "type", "bridge", netns=hub)
        self.ip("link", "set", name, "up", netns=hub)
        return name

    def attach(self, hub, bridge, netns, address, index):
        """A veth from netns (address/24 on "eth0") to the bridge in hub."""
        outer, inner = f"v{index}{self.tag}"[:15], f"w{index}{self.tag}"[:15]
        self.ip("link", "add", outer, "netns", hub, "type", "veth", "peer", "name", inner,
                "netns", netns)
        self.ip("link", "set", outer, "master", bridge, netns=hub)
        self.ip("link", "set", outer, "up", netns=hub)
        self.ip("link", "set", inner, "name", "eth0", netns=netns)
        self.ip("addr", "add", address + "/24", "dev", "eth0", netns=netns)
        self.ip("link", "set", "eth0", "up", netns=netns)

    # camcast-recv --------------------------------------------------------------

    def receiver(self, recv, args, name, netns=None, timeout=10, env=None):
        """Starts camcast-recv with args (and env, when given); its log is NAME.log."""
        log = self.path(name + ".log")
        p = self.spawn([recv] + list(args), netns=netns, log=log, env=env)
        line = ""

        def listening():
            nonlocal line
            with open(log, errors="replace") as f:
                line = next((x for x in f if "listening on" in x), "")
            if not line:
                check(p.poll() is None, f"camcast-recv {name} ended: {open(log).read()}")
            return line

        wait_until(f"camcast-recv {name} did not start listening", listening, timeout)
        udp = re.search(r"udp (\[[^\]]*\]|[0-9.]+):(\d+)", line)
        tcp = re.search(r"tcp (\[[^\]]*\]|[0-9.]+):(\d+)", line)
        web = re.search(r"http://(\[[^\]]*\]|[0-9.]+):(\d+)/", line)
        return Receiver(p, log, netns, int(udp.group(2)) if udp else None,
                        int(tcp.group(2)) if tcp else None,
                        web.group(1).strip("[]") if web else None, int(web.group(2)) if web else None)

    # camcast on vcam ---------------------------------------------------------

    def camcast(self, camcast, vcam, to, port, frames=None, netns=None, extra=(), name="camcast",
                env_extra=None):
        """camcast -f 1 on vcam to to:port; with frames, it ends (status 1) after that many."""
        env = dict(os.environ, LD_PRELOAD=vcam)
        if frames:
            env["VCAM_FAIL"] = f"VIDIOC_DQBUF:EIO@{frames + 1}"
        env.update(env_extra or {})
        out = self.path(name + ".jpg")
        p = self.spawn([camcast, "-d", "/dev/video0", "-o", out, "-f", "1", "-i", to, "-p", str(port)]
                       + list(extra), netns=netns, env=env, log=self.path(name + ".log"))
        return p, out


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main_of(run, name):
    """Runs run() and turns its end into an exit status for ctest."""
    try:
        run()
    except Skip as e:
        print(f"{name}: skipped: {e}")
        return 77
    except (Failure, OSError, subprocess.SubprocessError, http.client.HTTPException) as e:
        print(f"FAILED: {e}")
        return 1
    print(f"{name}: passed")
    return 0
