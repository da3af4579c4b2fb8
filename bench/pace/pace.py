#!/usr/bin/env python3
"""What --fragment-pause costs and buys: camcast on vcam's Motion-JPEG scene
(VCAM_PATTERN=scene, -f 3, at the camera's 30 fps) streams to camcast-recv on
127.0.0.1, over UDP and over TCP, at each pause; camcast-recv's /stats.json
gives the images completed and dropped over a measured window.

    bench/pace/pace.py BUILD_DIR [SECONDS=10] [PAUSES=3000,1000,300,0] [SIZES=1280x720,1920x1080]

Prints one line per case and a Markdown table at the end (the README's "Pace"
table comes from it). Only loopback is used; every process it starts is ended
and its folder removed, also when it fails.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

WARMUP = 2.0  # seconds before the window: the stream settles, TCP connects


def fail(message):
    sys.exit(f"pace: {message}")


class Process:
    def __init__(self, argv, env, log):
        self.log = log
        self.out = open(log, "w")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.out, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.out.close()

    def text(self):
        with open(self.log) as f:
            return f.read()


def start_receiver(build, work):
    recv = Process([os.path.join(build, "src/recv/camcast-recv"), "-p", "0", "--http-port", "0",
                    "--max-image", "64M"], os.environ.copy(), os.path.join(work, "recv.log"))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        m = re.search(r"listening on tcp \S+:(\d+), udp \S+, http://([^/]+)/", recv.text())
        if m:
            return recv, int(m.group(1)), m.group(2)
        if recv.proc.poll() is not None:
            break
        time.sleep(0.05)
    recv.stop()
    fail("camcast-recv did not start: " + recv.text())


def stats(http):
    with urllib.request.urlopen(f"http://{http}/stats.json", timeout=5) as r:
        s = json.load(r)
    return s["images_complete"], s["images_dropped"], time.monotonic()


def run_case(build, work, width, height, transport, pause, seconds):
    recv, port, http = start_receiver(build, work)
    env = os.environ.copy()
    device = os.path.join(work, "video0")
    env.update({"LD_PRELOAD": os.path.join(build, "testing/vcam/libvcam.so"), "VCAM_PATH": device,
                "VCAM_FORMATS": "MJPG", "VCAM_PATTERN": "scene", "VCAM_FPS": "30"})
    jpeg = os.path.join(work, "frame.jpg")
    cam = Process([os.path.join(build, "src/app/camcast"), "-d", device, "-o", jpeg, "-f", "3",
                   "-W", str(width), "-H", str(height), "-i", "127.0.0.1", "-p", str(port),
                   "-t", "1" if transport == "tcp" else "0", "--fragment-pause", str(pause)],
                  env, os.path.join(work, "camcast.log"))
    try:
        time.sleep(WARMUP)
        if cam.proc.poll() is not None:
            fail(f"camcast ended: {cam.text()}")
        c0, d0, t0 = stats(http)
        time.sleep(seconds)
        c1, d1, t1 = stats(http)
        if cam.proc.poll() is not None:
            fail(f"camcast ended: {cam.text()}")
        size = os.path.getsize(jpeg) if os.path.exists(jpeg) else 0
        return (c1 - c0) / (t1 - t0), d1 - d0, size
    finally:
        cam.stop()
        recv.stop()


def main(argv):
    if len(argv) < 2:
        fail(__doc__.strip().split("\n\n")[1].strip())
    build = argv[1]
    seconds = float(argv[2]) if len(argv) > 2 else 10.0
    pauses = [int(p) for p in (argv[3] if len(argv) > 3 else "3000,1000,300,0").split(",")]
    sizes = [tuple(int(n) for n in s.split("x"))
             for s in (argv[4] if len(argv) > 4 else "1280x720,1920x1080").split(",")]
    for f in ("src/app/camcast", "src/recv/camcast-recv", "testing/vcam/libvcam.so"):
        if not os.path.exists(os.path.join(build, f)):
            fail(f"{os.path.join(build, f)} is missing; build first")
    parent = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix=f"camcast-pace-{os.getpid()}-", dir=parent)
    results = {}
    try:
        for width, height in sizes:
            for transport in ("udp", "tcp"):
                for pause in pauses:
                    fps, dropped, size = run_case(build, work, width, height, transport, pause,
                                                  seconds)
                    results[(width, height, transport, pause)] = (fps, dropped)
                    print(f"{width}x{height} {transport} pause {pause:5d} us: {fps:5.1f} fps, "
                          f"{dropped} images dropped in {seconds:.0f} s (last image {size} bytes)",
                          flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    header = "| size | transport | " + " | ".join(f"{p} µs" for p in pauses) + " |"
    print(header)
    print("|" + "---|" * (2 + len(pauses)))
    for width, height in sizes:
        for transport in ("udp", "tcp"):
            cells = []
            for pause in pauses:
                fps, dropped = results[(width, height, transport, pause)]
                cells.append(f"{fps:.1f} fps, {dropped} dropped")
            print(f"| {width}x{height} | {transport.upper()} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
