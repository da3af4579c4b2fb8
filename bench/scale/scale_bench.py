#!/usr/bin/env python3
"""Scale benchmark: camcast-recv with many viewers, beside µStreamer.

    scale_bench.py BUILD_DIR [--seconds S] [--quick] [--no-peers] [--only one,sixteen,peers,front]
                   [--recv P] [--camcast P] [--vcam P] [--feeder P] [--viewers P]

(make bench starts it through build/bench/scale/scale_bench, which names the
programs of its build; --quick is the smoke run of the cross build.)

Cases, each measured over S seconds (5 by default) after a warm-up:

- one receiver, one camera (camcast on vcam's scene, 640x480 YUYV at 30 fps,
  quality 57: images of about 40 KB, over UDP) and 1, 16, 64, 256 and 1024
  viewers;
- one receiver, 16 cameras (camcast-feeder from 127.0.0.10 ... 127.0.0.25,
  each sending, at 30 fps, eight of that camera's images in turn) and 16, 64
  and 256 viewers spread over them;
- µStreamer on vcam (the same scene, 640x480 at 30 fps, quality 57) with the
  same viewer counts, in the same run: the CPU time of its HTTP thread per
  delivered frame beside camcast-recv's whole process;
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
from rig import Failure, Rig, Skip, check, free_port, in_netns, wait_until  # noqa: E402

GROUP = "239.255.0.1"
QUALITY = 57  # vcam's scene at 640x480: JPEG images of about 40 KB
CAMERA = ("-W", "640", "-H", "480", "-q", str(QUALITY))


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
    def __init__(self, build, seconds, rig, programs):
        self.build, self.seconds, self.rig = build, seconds, rig
        self.recv = programs.recv or os.path.join(build, "src/recv/camcast-recv")
        self.camcast = programs.camcast or os.path.join(build, "src/app/camcast")
        self.vcam = programs.vcam or os.path.join(build, "testing/vcam/libvcam.so")
        self.feeder = programs.feeder or os.path.join(build, "tests/cameras/camcast-feeder")
        self.viewers_tool = programs.viewers or os.path.join(build, "bench/scale/camcast-viewers")
        self.images = []  # a few of the camera's images, for the feeders
        self.rows = []

    def viewers(self, port, paths, count, netns=None, seconds=None, warmup=2.0):
        """Runs camcast-viewers; returns its JSON and the CPU of the watched processes."""
        args = [self.viewers_tool, "--port", str(port), "--path", ",".join(paths), "--viewers", str(count),
                "--threads", str(max(1, min(8, count // 128))), "--warmup", str(warmup),
                "--seconds", str(seconds or self.seconds)]
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        return subprocess.Popen(args, stdout=subprocess.PIPE, text=True, preexec_fn=raise_nofile)

    def measure(self, port, paths, count, watched, netns=None, others=None):
        """watched: [(pid, tid or None)]; CPU over the measured window. others:
        {name: pid} of processes whose share of a core is noted beside
        ("viewers" is the viewers' own process)."""
        p = self.viewers(port, paths, count, netns=netns)
        others = dict(others or {}, viewers=p.pid)  # ip netns exec becomes the program
        time.sleep(2.0)
        before = [cpu_seconds(pid, tid) for pid, tid in watched]
        others_before = {name: cpu_seconds(pid) for name, pid in others.items()}
        time.sleep(self.seconds)
        after = [cpu_seconds(pid, tid) for pid, tid in watched]
        others_share = {name: (cpu_seconds(pid) - others_before[name]) / self.seconds
                        for name, pid in others.items()}
        rss = sum(rss_mb(pid) for pid, _ in {(pid, None) for pid, _ in watched})
        out, _ = p.communicate(timeout=60)
        check(p.returncode == 0 and out.strip(), f"camcast-viewers failed (status {p.returncode})")
        result = json.loads(out)
        check(result["stream_errors"] == 0, f"{result['stream_errors']} viewers read no MJPEG stream: "
              f"{result['first_stream_error']}")
        result["cpu_s"] = sum(a - b for a, b in zip(after, before))
        result["rss_mb"] = rss
        result["others"] = others_share
        result["cpu_us_per_image"] = (result["cpu_s"] * 1e6 / result["images"]) if result["images"] else float("inf")
        return result

    def row(self, case, r):
        self.rows.append((case, r))
        print(f"{case:44s} {r['viewers']:5d} viewers  {r['cpu_us_per_image']:7.2f} µs/image  "
              f"cpu {100 * r['cpu_s'] / self.seconds:5.1f}%  RSS {r['rss_mb']:6.1f} MB  "
              f"fps min {r['fps_min']:5.1f} median {r['fps_median']:5.1f}"
              + (f"  ({r['connect_errors']} connections refused)" if r["connect_errors"] else ""), flush=True)

    def receiver(self, args, name, netns=None):
        return self.rig.receiver(self.recv, args, name, netns=netns)


def start_recv(b, name, extra=()):
    rx = b.rig.receiver(b.recv, ["-a", "127.0.0.1", "-p", "0", "--http-port", "0", "--max-http", "1100",
                                 "--max-memory", str(1 << 30)] + list(extra), name)
    return rx


def sixteen_cameras(b, counts):
    rx = start_recv(b, "recv16")
    check(b.images, "no camera images for the feeders")
    feeders = [b.rig.spawn([b.feeder, "--from", f"127.0.0.{10 + i}", "--to", "127.0.0.1", "--port",
                            str(rx.udp_port), "--fps", "30", "--seconds", "600"]
                           + [arg for image in b.images for arg in ("--jpeg", image)]) for i in range(16)]
    wait_until("not every feeder made a camera", lambda: len(rx.json()["cameras"]) == 16, 10)
    size = rx.json()["senders"][0]["last_image_size"]
    paths = [f"/camera/127.0.0.{10 + i}/stream.mjpg" for i in range(16)]
    out = {}
    for n in counts:
        r = b.measure(rx.http_port, paths, n, [(rx.proc.pid, None)])
        b.row(f"camcast-recv, 16 cameras ({size / 1000:.1f} kB images)", r)
        out[n] = r
    for f in feeders:
        b.rig.stop(f)
    b.rig.stop(rx.proc)
    return out


def one_camera(b, counts):
    rx = start_recv(b, "recv1")
    cam, _ = b.rig.camcast(b.camcast, b.vcam, "127.0.0.1", rx.udp_port, extra=CAMERA,
                           env_extra={"VCAM_PATTERN": "scene"})
    wait_until("camcast made no camera", lambda: rx.json()["cameras"], 10)
    # A few of its images, distinct ones, for the feeders of the 16 cameras.
    seen = set()
    for _ in range(200):
        if len(seen) >= 8:
            break
        jpeg = rx.get("/snapshot.jpg")
        if jpeg not in seen:
            seen.add(jpeg)
            b.images.append(b.rig.path(f"image{len(seen)}.jpg"))
            with open(b.images[-1], "wb") as f:
                f.write(jpeg)
        time.sleep(0.02)
    size = rx.json()["senders"][0]["last_image_size"]
    out = {}
    for n in counts:
        r = b.measure(rx.http_port, ["/stream.mjpg"], n, [(rx.proc.pid, None)])
        b.row(f"camcast-recv, 1 camera ({size / 1000:.1f} kB images)", r)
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
    env = dict(os.environ, LD_PRELOAD=b.vcam, VCAM_PATH=device, VCAM_FORMATS="YUYV", VCAM_PATTERN="scene")
    p = b.rig.spawn([exe, "-d", device, "-s", "127.0.0.1", "-p", str(port), "-r", "640x480", "-m", "YUYV",
                     "-q", str(QUALITY)],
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
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/snapshot", timeout=5) as r:
        size = len(r.read())
    out = {}
    for n in counts:
        r = b.measure(port, ["/stream"], n, [(p.pid, http)])  # the HTTP thread; RSS is the process's
        b.row(f"µStreamer, HTTP thread ({size / 1000:.1f} kB frames)", r)
        out[n] = r
    b.rig.stop(p)
    return out


# The front's config when the docs have none: what the example says in short,
# with /stats.json as the health check where the receiver has no /healthz.
OWN_FRONT = """defaults camcast
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 1h
    retries 3
    option redispatch 1

frontend camcast_view
    bind 127.0.0.1:8000
    default_backend camcast_recv

backend camcast_recv
    balance leastconn
    option httpchk GET /stats.json
    http-check expect status 200
    default-server check inter 1s fastinter 250ms fall 2 rise 2 on-marked-down shutdown-sessions
{servers}
"""


def front_config(example, addresses, count):
    """haproxy's config: the docs' example with these receivers, bound to the
    front namespace's loopback, or the bench's own where there is none."""
    servers = "\n".join(f"    server recv{i + 1} {a}:8080" for i, a in enumerate(addresses))
    text = None
    if os.path.exists(example):
        with open(example) as f:
            text = f.read()
        lines = [line for line in text.splitlines() if not line.strip().startswith("server ")]
        if "bind 0.0.0.0:8000" in text and any(line.strip() == "balance leastconn" for line in lines):
            text = "\n".join(lines).replace("bind 0.0.0.0:8000", "bind 127.0.0.1:8000") + "\n" + servers + "\n"
            source = "docs/haproxy.cfg.example"
        else:
            text = None
    if text is None:
        text, source = OWN_FRONT.format(servers=servers), "the bench's own config"
    return f"global\n    maxconn {2 * count + 100}\n    log stdout format raw local0 info\n\n" + text, source


def behind_the_front(b, example, count):
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)
    if not haproxy:
        print("front: skipped: haproxy is not installed")
        return None
    if os.geteuid() != 0:
        print("front: skipped: the network namespaces need root")
        return None
    # Namespaces of this run on one bridge (in a namespace of its own): the
    # camera, four receivers, and the front with haproxy and the viewers.
    hub = b.rig.netns("hub")
    br = b.rig.bridge(hub)
    cam_ns = b.rig.netns("cam")
    b.rig.attach(hub, br, cam_ns, "10.78.0.1", 0)
    b.rig.ip("route", "add", "224.0.0.0/4", "dev", "eth0", netns=cam_ns)
    front_ns = b.rig.netns("front")
    b.rig.attach(hub, br, front_ns, "10.78.0.2", 1)
    addresses = [f"10.78.0.{11 + i}" for i in range(4)]
    rxs = []
    for i, address in enumerate(addresses):
        ns = b.rig.netns(f"r{i + 1}")
        b.rig.attach(hub, br, ns, address, i + 2)
        rxs.append(b.rig.receiver(b.recv, ["-p", "5000", "--no-tcp", "--join", f"{GROUP}@eth0", "--http",
                                           f"{address}:8080", "--max-http", str(count),
                                           "--max-memory", str(1 << 30)], f"front{i}", netns=ns))
    text, source = front_config(example, addresses, count)
    cfg = b.rig.path("haproxy.cfg")
    with open(cfg, "w") as f:
        f.write(text)
    hp = b.rig.spawn([haproxy, "-db", "-f", cfg], netns=front_ns, log=b.rig.path("haproxy.log"),
                     preexec_fn=raise_nofile)
    cam, _ = b.rig.camcast(b.camcast, b.vcam, GROUP, 5000, netns=cam_ns, extra=CAMERA,
                           env_extra={"VCAM_PATTERN": "scene"})
    wait_until("the receivers got no camera", lambda: all(r.json()["cameras"] for r in rxs), 10)

    def all_up():
        check(hp.poll() is None, "haproxy ended: " + open(b.rig.path("haproxy.log"), errors="replace").read()[-1500:])
        with in_netns(front_ns):
            try:
                with urllib.request.urlopen("http://127.0.0.1:8000/stats.json", timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False

    wait_until("haproxy serves nothing", all_up, 10)
    time.sleep(2.5)  # haproxy's checks (rise 2, every second) see every receiver up
    watched = [(r.proc.pid, None) for r in rxs]
    r = b.measure(8000, ["/stream.mjpg"], count, watched, netns=front_ns, others={"haproxy": hp.pid})
    b.row(f"4 receivers on one group behind haproxy ({source})", r)
    print("  beside them: " + ", ".join(f"{name} {100 * share:.0f}% of a core"
                                        for name, share in r["others"].items()), flush=True)
    # The failover: one receiver killed while the viewers watch.
    p = b.viewers(8000, ["/stream.mjpg"], count, netns=front_ns, seconds=6, warmup=1)
    time.sleep(4)
    os.kill(rxs[0].proc.pid, signal.SIGKILL)
    out, _ = p.communicate(timeout=60)
    check(p.returncode == 0 and out.strip(), f"camcast-viewers failed (status {p.returncode})")
    f = json.loads(out)
    print(f"failover: {f['reconnects']} viewers cut off by the kill, back within {f['recovery_ms_max']:.0f} ms "
          f"at worst (median {f['recovery_ms_median']:.0f} ms), {f['unrecovered']} not back; "
          f"{f['refusals']} answers other than 200 on the way; "
          f"fps over the 6 s min {f['fps_min']:.1f} median {f['fps_median']:.1f}", flush=True)
    b.rig.stop(cam)
    b.rig.stop(hp)
    return r, f


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, help="each case's measured time (5 s, 1 s with --quick)")
    ap.add_argument("--quick", action="store_true",
                    help="a smoke run: few viewers, one second a case, no front")
    ap.add_argument("--no-peers", action="store_true", help="without µStreamer (a cross build)")
    ap.add_argument("--only", help="some of the cases: one,sixteen,peers,front")
    ap.add_argument("--front-viewers", type=int,
                    help="viewers through the front (4096, or 256 per core below 16 cores)")
    for program in ("recv", "camcast", "vcam", "feeder", "viewers"):
        ap.add_argument(f"--{program}", help=f"the {program} program or library (else found in BUILD)")
    a = ap.parse_args(argv[1:])
    seconds = a.seconds or (1.0 if a.quick else 5.0)
    check(0 < seconds <= 60, "--seconds: from 0 to 60")
    raise_nofile()
    example = os.path.join(HERE, "..", "..", "docs", "haproxy.cfg.example")
    one_counts = [1, 16] if a.quick else [1, 16, 64, 256, 1024]
    sixteen_counts = [16] if a.quick else [16, 64, 256]
    load = os.getloadavg()
    print(f"scale bench: {os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"{seconds:g} s a case", flush=True)
    with Rig("scale") as rig:
        b = Bench(a.build, seconds, rig, a)
        cases = set(a.only.split(",")) if a.only else {"one", "sixteen", "peers", "front"}
        ours = one_camera(b, one_counts) if cases & {"one", "sixteen"} else {}
        if "sixteen" in cases:
            sixteen_cameras(b, sixteen_counts)
        theirs = {} if a.no_peers or "peers" not in cases else ustreamer(b, one_counts)
        front = None
        if not a.quick and "front" in cases:
            try:
                front = behind_the_front(b, example, a.front_viewers or min(4096, 256 * (os.cpu_count() or 1)))
            except Skip as e:
                print(f"front: skipped: {e}")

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
