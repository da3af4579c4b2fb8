#!/usr/bin/env python3
"""Scale benchmark: camcast-recv with many viewers, beside µStreamer.

    scale_bench.py BUILD_DIR [--seconds S] [--quick]

Cases, each measured over S seconds (5 by default) after a warm-up:

- one receiver, 16 cameras (camcast-feeder from 127.0.0.10 ... 127.0.0.25,
  640x480 at 30 fps) and 16, 64 and 256 viewers spread over them;
- one receiver, one camera (camcast on vcam, 640x480 YUYV at 30 fps, over UDP)
  and 1, 16, 64, 256 and 1024 viewers;
- µStreamer on vcam (640x480 at 30 fps) with the same viewer counts, in the
  same run: the CPU time of its HTTP thread per delivered frame beside
  camcast-recv's whole process;
- four camcast-recv in a network namespace of this run, joined to one
  multicast group that camcast on vcam sends to, behind haproxy with
  docs/haproxy.cfg.example; min(4096, 256 x cores) viewers spread through
  haproxy; then one receiver is killed, and its viewers must be back on the
  others within 2 s.

Per case: CPU per delivered image (µs), RSS (MB), the viewers' fps (minimum
and median). Then the aims, met or missed and by how much. Needs root for the
namespace case (skipped with a line otherwise), haproxy and ustreamer (each
case skipped with a line where missing).
"""
import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "scale"))
from rig import Failure, Rig, check, free_port, wait_until  # noqa: E402

GROUP = "239.255.0.1"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def cpu_seconds(pid, tid=None):
    """CPU time of a process (all its threads) or of one thread, from the
    scheduler's nanosecond account (clock ticks are too coarse here)."""
    tids = [tid] if tid else os.listdir(f"/proc/{pid}/task")
    total = 0
    for t in tids:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that just ended
            pass
    return total / 1e9


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def thread_of(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == name:
                return int(tid)
    return None


class Bench:
    def __init__(self, build, seconds, rig):
        self.build, self.seconds, self.rig = build, seconds, rig
        self.recv = os.path.join(build, "src/recv/camcast-recv")
        self.camcast = os.path.join(build, "src/app/camcast")
        self.vcam = os.path.join(build, "testing/vcam/libvcam.so")
        self.feeder = os.path.join(build, "tests/cameras/camcast-feeder")
        self.viewers_tool = os.path.join(build, "bench/scale/camcast-viewers")
        self.rows = []

    def viewers(self, port, paths, count, netns=None, boundary=None, seconds=None, warmup=2.0, kill=None):
        """Runs camcast-viewers; returns its JSON and the CPU of the watched processes."""
        args = [self.viewers_tool, "--port", str(port), "--path", ",".join(paths), "--viewers", str(count),
                "--threads", str(max(1, min(8, count // 128))), "--warmup", str(warmup),
                "--seconds", str(seconds or self.seconds)]
        if boundary:
            args += ["--boundary", boundary]
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        return subprocess.Popen(args, stdout=subprocess.PIPE, text=True, preexec_fn=raise_nofile)

    def measure(self, port, paths, count, watched, netns=None, boundary=None):
        """watched: [(pid, tid or None)]; CPU over the measured window."""
        p = self.viewers(port, paths, count, netns=netns, boundary=boundary)
        time.sleep(2.0)
        before = [cpu_seconds(pid, tid) for pid, tid in watched]
        time.sleep(self.seconds)
        after = [cpu_seconds(pid, tid) for pid, tid in watched]
        rss = sum(rss_mb(pid) for pid, _ in {(pid, None) for pid, _ in watched})
        out, _ = p.communicate(timeout=60)
        result = json.loads(out)
        result["cpu_s"] = sum(a - b for a, b in zip(after, before))
        result["rss_mb"] = rss
        result["cpu_us_per_image"] = (result["cpu_s"] * 1e6 / result["images"]) if result["images"] else float("inf")
        return result

    def row(self, case, r):
        self.rows.append((case, r))
        print(f"{case:44s} {r['viewers']:5d} viewers  {r['cpu_us_per_image']:7.2f} µs/image  "
              f"cpu {100 * r['cpu_s'] / self.seconds:5.1f}%  RSS {r['rss_mb']:6.1f} MB  "
              f"fps min {r['fps_min']:5.1f} median {r['fps_median']:5.1f}", flush=True)

    def receiver(self, args, name, netns=None):
        return self.rig.receiver(self.recv, args, name, netns=netns)


def start_recv(b, name, extra=()):
    rx = b.rig.receiver(b.recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0", "--max-http", "1100",
                                 "--max-memory", str(1 << 30)] + list(extra), name)
    return rx


def sixteen_cameras(b, counts):
    rx = start_recv(b, "recv16")
    feeders = [b.rig.spawn([b.feeder, "--from", f"127.0.0.{10 + i}", "--to", "127.0.0.1", "--port",
                            str(rx.udp_port), "--width", "640", "--height", "480", "--fps", "30",
                            "--seconds", "600"]) for i in range(16)]
    wait_until("not every feeder made a camera", lambda: len(rx.json()["cameras"]) == 16, 10)
    size = rx.json()["senders"][0]["last_image_size"]
    paths = [f"/camera/127.0.0.{10 + i}/stream.mjpg" for i in range(16)]
    for n in counts:
        b.row(f"camcast-recv, 16 cameras ({size // 1000} kB images)", b.measure(rx.http_port, paths, n,
                                                                           [(rx.proc.pid, None)]))
    for f in feeders:
        b.rig.stop(f)
    b.rig.stop(rx.proc)


def one_camera(b, counts):
    rx = start_recv(b, "recv1")
    cam, _ = b.rig.camcast(b.camcast, b.vcam, "127.0.0.1", rx.udp_port)
    wait_until("camcast made no camera", lambda: rx.json()["cameras"], 10)
    time.sleep(0.5)
    size = rx.json()["senders"][0]["last_image_size"]
    out = {}
    for n in counts:
        r = b.measure(rx.http_port, ["/stream.mjpg"], n, [(rx.proc.pid, None)])
        b.row(f"camcast-recv, 1 camera ({size // 1000} kB images)", r)
        out[n] = r
    b.rig.stop(cam)
    b.rig.stop(rx.proc)
    return out


def ustreamer(b, counts):
    exe = shutil.which("ustreamer")
    if not exe:
        print("µStreamer: skipped: ustreamer is not installed (apt-get install ustreamer)")
        return {}
    port = free_port()
    device = b.rig.path("video0")
    open(device, "w").close()  # where a /dev node would stand
    env = dict(os.environ, LD_PRELOAD=b.vcam, VCAM_PATH=device, VCAM_FORMATS="YUYV")
    p = b.rig.spawn([exe, "-d", device, "-s", "127.0.0.1", "-p", str(port), "-r", "640x480", "-m", "YUYV"],
                    env=env, log=b.rig.path("ustreamer.log"))

    def online():
        check(p.poll() is None, "ustreamer ended: " + open(b.rig.path("ustreamer.log"), errors="replace").read()[-1500:])
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/state", timeout=2) as r:
                return json.load(r)["result"]["source"]["online"]
        except (OSError, KeyError, ValueError):
            return False

    try:
        wait_until("ustreamer's source did not come online on vcam", online, 15)
    except Failure as e:
        print(f"µStreamer: skipped: {e}")
        b.rig.stop(p)
        return {}
    http = thread_of(p.pid, "http")
    check(http is not None, "ustreamer has no thread named http")
    out = {}
    for n in counts:
        r = b.measure(port, ["/stream"], n, [(p.pid, http)], boundary="--boundarydonotcross")
        b.row("µStreamer, HTTP thread (vcam 640x480)", r)  # RSS is the process's
        out[n] = r
    b.rig.stop(p)
    return out


def behind_the_front(b, example, viewers=None):
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)
    if not haproxy:
        print("front: skipped: haproxy is not installed")
        return None
    if os.geteuid() != 0:
        print("front: skipped: the namespace needs root")
        return None
    cores = os.cpu_count() or 1
    count = viewers or min(4096, 256 * cores)
    ns = b.rig.netns("bench")
    b.rig.ip("link", "set", "lo", "multicast", "on", netns=ns)
    b.rig.ip("route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1", netns=ns)
    ports = [8081, 8082, 8083, 8084]
    rxs = []
    for i, port in enumerate(ports):
        rxs.append(b.rig.receiver(b.recv, ["-p", "5000", "--no-tcp", "--join", f"{GROUP}@lo", "--http",
                                           f"127.0.0.1:{port}", "--max-http", str(count),
                                           "--max-memory", str(1 << 30)], f"front{i}", netns=ns))
    with open(example) as f:
        text = f.read()
    text = text.replace("bind 0.0.0.0:8000", "bind 127.0.0.1:8000")
    servers = "\n".join(f"    server recv{i + 1} 127.0.0.1:{p}" for i, p in enumerate(ports))
    text = text.replace("    server recv1 192.0.2.11:8080\n    server recv2 192.0.2.12:8080", servers)
    cfg = b.rig.path("haproxy.cfg")
    with open(cfg, "w") as f:
        f.write(f"global\n    maxconn {2 * count + 100}\n    log stdout format raw local0 info\n\n" + text)
    hp = b.rig.spawn([haproxy, "-db", "-f", cfg], netns=ns, log=b.rig.path("haproxy.log"),
                     preexec_fn=raise_nofile)
    cam, _ = b.rig.camcast(b.camcast, b.vcam, GROUP, 5000, netns=ns)
    wait_until("the receivers got no camera", lambda: all(r.json()["cameras"] for r in rxs), 10)
    time.sleep(3)  # haproxy's checks see every receiver up
    watched = [(r.proc.pid, None) for r in rxs]
    r = b.measure(8000, ["/stream.mjpg"], count, watched, netns=ns)
    b.row("4 receivers on one group behind haproxy", r)
    # The failover: one receiver killed while the viewers watch.
    p = b.viewers(8000, ["/stream.mjpg"], count, netns=ns, seconds=6, warmup=1)
    time.sleep(3)
    os.kill(rxs[0].proc.pid, signal.SIGKILL)
    out, _ = p.communicate(timeout=60)
    f = json.loads(out)
    print(f"failover: {f['reconnects']} viewers cut off by the kill, back within {f['recovery_ms_max']:.0f} ms "
          f"at worst (median {f['recovery_ms_median']:.0f} ms), {f['unrecovered']} not back; "
          f"{f['refusals']} answers other than 200 on the way; fps then min {f['fps_min']:.1f} median {f['fps_median']:.1f}")
    b.rig.stop(cam)
    b.rig.stop(hp)
    return r, f


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--quick", action="store_true", help="fewer viewer counts")
    ap.add_argument("--front-viewers", type=int, help="viewers behind the front (default: 256 per core, at most 4096)")
    a = ap.parse_args(argv[1:])
    raise_nofile()
    example = os.path.join(HERE, "..", "..", "docs", "haproxy.cfg.example")
    one_counts = [1, 16, 64] if a.quick else [1, 16, 64, 256, 1024]
    sixteen_counts = [16] if a.quick else [16, 64, 256]
    with Rig("scale") as rig:
        b = Bench(a.build, a.seconds, rig)
        sixteen_cameras(b, sixteen_counts)
        ours = one_camera(b, one_counts)
        theirs = ustreamer(b, one_counts)
        front = None if a.quick else behind_the_front(b, example, a.front_viewers)

    print("\nCPU per delivered frame, camcast-recv's process / µStreamer's HTTP thread (aim: <= 0.4 from 16 viewers up)")
    for n in one_counts:
        if n in ours and n in theirs:
            ratio = ours[n]["cpu_us_per_image"] / theirs[n]["cpu_us_per_image"]
            verdict = "" if n < 16 else ("met" if ratio <= 0.4 else f"missed: {ratio / 0.4:.1f} x the aim")
            print(f"  {n:5d} viewers: {ours[n]['cpu_us_per_image']:7.2f} / {theirs[n]['cpu_us_per_image']:7.2f} µs"
                  f" = {ratio:.2f}  {verdict}")
    if front:
        r, f = front
        share = r["fps_min"] / 30.0
        print(f"front: {r['viewers']} viewers, slowest at {r['fps_min']:.1f} fps ({share:.0%} of 30; aim >= 95%: "
              f"{'met' if share >= 0.95 else 'missed'}); failover back within {f['recovery_ms_max']:.0f} ms "
              f"(aim <= 2000 ms: {'met' if f['recovery_ms_max'] <= 2000 and f['unrecovered'] == 0 else 'missed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
