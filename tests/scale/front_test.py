#!/usr/bin/env python3
"""docs/haproxy.cfg.example in front of two camcast-recv fed by one group.

All in a network namespace of this run, whose loopback carries the group:
camcast on vcam sends to 239.255.0.1, receivers recv1 and recv2 join it, and
haproxy runs the example as it is but for its addresses. Checked:

- haproxy's health check follows /healthz: a receiver without an online
  camera is down, one with a camera is up;
- tests/http/browser/front_test.mjs: a viewer watches the grid and the
  camera's page through haproxy while only recv1 is up; recv2 comes up and
  recv1 is killed; each page shows new images within 2 s without a reload,
  and snapshots through haproxy keep working throughout.

    front_test.py EXAMPLE BROWSER_RUN_SH CAMCAST_RECV CAMCAST VCAM_PRELOAD

Exits 77 (skipped, with one line) where haproxy, chromium or a namespace is
missing.
"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig, Skip, check, in_netns, main_of, wait_until  # noqa: E402

GROUP = "239.255.0.1"
PORT = 5000  # all inside the namespace of this run
FRONT, RECV1, RECV2 = 8000, 8081, 8082


def haproxy_config(rig, example):
    with open(example) as f:
        text = f.read()

    def sub(old, new):
        nonlocal text
        check(text.count(old) == 1, f"the example no longer has exactly one '{old}'")
        text = text.replace(old, new)

    sub("bind 0.0.0.0:8000", f"bind 127.0.0.1:{FRONT}")
    sub("server recv1 192.0.2.11:8080", f"server recv1 127.0.0.1:{RECV1}")
    sub("server recv2 192.0.2.12:8080", f"server recv2 127.0.0.1:{RECV2}")
    # What Debian's haproxy.cfg has above it, for a process of this test.
    path = rig.path("haproxy.cfg")
    with open(path, "w") as f:
        f.write(f"""global
    log stdout format raw local0 notice
    stats socket {rig.path('haproxy.sock')} mode 600 level admin
    maxconn 512

{text}""")
    return path


def server_states(rig):
    """{"recv1": "UP", ...} from haproxy's stats socket."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        s.connect(rig.path("haproxy.sock"))
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    lines = data.decode().splitlines()
    head = lines[0].lstrip("# ").split(",")
    out = {}
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == "camcast_recv" and row.get("svname", "").startswith("recv"):
            out[row["svname"]] = row["status"]
    return out


def run(example, run_sh, recv, camcast, vcam):
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)
    if not haproxy:
        raise Skip("haproxy is not installed (apt-get install haproxy)")
    with Rig("front") as rig:
        ns = rig.netns("ns")
        rig.ip("link", "set", "lo", "multicast", "on", netns=ns)
        rig.ip("route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1", netns=ns)

        cfg = haproxy_config(rig, example)
        t = subprocess.run([haproxy, "-c", "-q", "-f", cfg], capture_output=True, text=True)
        check(t.returncode == 0, "haproxy -c: " + t.stdout + t.stderr)
        rig.spawn([haproxy, "-db", "-f", cfg], netns=ns, log=rig.path("haproxy.log"))
        wait_until("haproxy did not open its stats socket", lambda: os.path.exists(rig.path("haproxy.sock")), 10)

        def receiver(name, port):
            return rig.receiver(recv, ["-p", str(PORT), "--no-tcp", "--join", f"{GROUP}@lo",
                                       "--http", f"127.0.0.1:{port}"], name, netns=ns)

        rx1 = receiver("recv1", RECV1)
        time.sleep(2.5)
        states = server_states(rig)
        check(states.get("recv1", "").startswith("DOWN"), f"recv1 without a camera is not down: {states}")

        p, _ = rig.camcast(camcast, vcam, GROUP, PORT, frames=30 * 90, netns=ns)
        wait_until("recv1 got no camera", lambda: rx1.json()["cameras"], 10)
        wait_until(f"haproxy did not mark recv1 up: {server_states(rig)}",
                   lambda: server_states(rig).get("recv1") == "UP", 10, step=0.2)
        camera = rx1.json()["cameras"][0]["id"]

        env_cmd = ["ip", "netns", "exec", ns, "bash", run_sh, "front_test.mjs", f"http://127.0.0.1:{FRONT}/", camera]
        node = subprocess.Popen(env_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        rig.procs.append(node)
        output = []
        rx2 = None
        for line in node.stdout:
            output.append(line)
            print(line, end="")
            if line.startswith("SKIP"):
                node.wait(30)
                raise Skip(line.strip())
            if line.strip() == "ready":
                # The pages are on recv1, the only one up: now recv2 comes.
                rx2 = receiver("recv2", RECV2)
                wait_until(f"haproxy did not mark recv2 up: {server_states(rig)}",
                           lambda: server_states(rig).get("recv2") == "UP", 10, step=0.2)
                # Both pages' streams (the grid's push and the camera's) are on recv1.
                metrics = rx1.get("/metrics").decode()
                viewers = next(float(x.split()[1]) for x in metrics.splitlines()
                               if x.startswith("camcast_recv_viewers "))
                check(viewers >= 2, f"recv1 serves {viewers} viewers, not the two pages' streams")
                node.stdin.write(f"kill {rx1.proc.pid}\n")
                node.stdin.flush()
        status = node.wait(30)
        check(rx2 is not None, "the browser never showed both pages live (see above)")
        check(rx1.proc.poll() is not None, "recv1 was not killed")
        rig.stop(p)
        check(status == 0, "the browser checks failed (see above)")


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__.split("\n\n")[3])
    if os.geteuid() != 0:
        print("front: skipped: a network namespace needs root")
        return 77
    return main_of(lambda: run(*argv[1:]), "front")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
