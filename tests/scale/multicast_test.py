#!/usr/bin/env python3
"""One camera, three receivers, one multicast group.

Network namespaces of this run on one bridge (itself in a namespace of its
own): camcast on vcam in "cam" sends to 239.255.0.1, and three camcast-recv in
r1, r2 and r3 join the group (r1 and r2 name the interface, r3 lets the
route pick it). Checked:

- each receiver gets every image camcast sent, the same images byte for byte
  (their -d folders), and its snapshot is camcast's last file; camcast's
  datagrams carry a time-to-live of 1 (they stay on the LAN);
- a receiver that leaves stops getting them: r3 ends, a camcast-recv without
  --join takes its port in r3 and gets nothing, while r1 and r2 get every
  image of a second run;
- an IPv6 group (ff05::) reaches the receivers that joined it, and only them.

    multicast_test.py CAMCAST_RECV CAMCAST VCAM_PRELOAD

Exits 77 (skipped, with one line) where no network namespace can be made.
"""
import hashlib
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Failure, Rig, check, in_netns, main_of, wait_until  # noqa: E402

GROUP = "239.255.0.1"
GROUP6 = "ff05::cc:1"
PORT = 5000  # inside namespaces of this run only
FIRST, SECOND = 60, 30  # images of the two runs of camcast (2 s and 1 s)
IP_TTL, IP_RECVTTL = 2, 12  # Linux; Python names only the first


def digests(folder):
    out = []
    for root, _, files in os.walk(folder):
        for f in files:
            if f.endswith(".jpg"):
                with open(os.path.join(root, f), "rb") as fh:
                    out.append(hashlib.sha256(fh.read()).hexdigest())
    return sorted(out)


def camera_images(rx):
    cams = rx.json()["cameras"]
    return cams[0]["images"] if cams else 0


def send6(netns, jpeg, images):
    """images copies of jpeg, in camcast's fragments, to GROUP6 out of eth0."""
    with in_netns(netns):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    with s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, _index(netns, "eth0"))
        for _ in range(images):
            pieces = [jpeg[i:i + 8500] for i in range(0, len(jpeg), 8500)]
            if len(pieces[-1]) == 8500:
                pieces.append(b"")
            for i, p in enumerate(pieces):
                s.sendto(i.to_bytes(4, "big") + p, (GROUP6, PORT))
                time.sleep(0.003)
            time.sleep(0.05)


def _index(netns, name):
    with in_netns(netns):
        return socket.if_nametoindex(name)


def run(recv, camcast, vcam):
    with Rig("mcast") as rig:
        hub = rig.netns("hub")
        br = rig.bridge(hub)
        cam = rig.netns("cam")
        rig.attach(hub, br, cam, "10.77.0.1", 0)
        # camcast sends the group's datagrams out of eth0.
        rig.ip("route", "add", "224.0.0.0/4", "dev", "eth0", netns=cam)
        names = ["r1", "r2", "r3"]
        spaces = {}
        for i, n in enumerate(names):
            spaces[n] = rig.netns(n)
            rig.attach(hub, br, spaces[n], f"10.77.0.{11 + i}", i + 1)
        rig.ip("route", "add", "224.0.0.0/4", "dev", "eth0", netns=spaces["r3"])
        # IPv6 addresses without duplicate detection, so the group works at once.
        for i, ns in enumerate([cam] + [spaces[n] for n in names]):
            rig.ip("addr", "add", f"fd77::{i + 1}/64", "dev", "eth0", "nodad", netns=ns)

        rxs = {}
        for n in names:
            join = [GROUP if n == "r3" else f"{GROUP}@eth0"]
            if n != "r2":
                join.append(f"{GROUP6}@eth0")
            args = ["-p", str(PORT), "--no-tcp", "--http", "127.0.0.1:0", "-d", rig.path(n), "-k", "1000"]
            for j in join:
                args += ["--join", j]
            rxs[n] = rig.receiver(recv, args, n, netns=spaces[n])
            log = rxs[n].log_text()
            for j in join:
                check(f"joined {j.split('@')[0]}" in log, f"{n} does not say it joined {j}: {log}")

        # A socket of the test's own beside r1 on the group's port, to see
        # the time-to-live that camcast's datagrams carry.
        with in_netns(spaces["r1"]):
            ttl_probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            ttl_probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ttl_probe.bind((GROUP, PORT))
            ttl_probe.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(GROUP) + socket.inet_aton("10.77.0.11"))
            ttl_probe.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
            ttl_probe.settimeout(10)

        # First run: every receiver gets every image.
        p, last = rig.camcast(camcast, vcam, GROUP, PORT, frames=FIRST, netns=cam)
        with ttl_probe:
            _, ancillary, _, _ = ttl_probe.recvmsg(9000, socket.CMSG_SPACE(4))
        ttls = [int.from_bytes(d[:4], sys.byteorder) for level, kind, d in ancillary
                if level == socket.IPPROTO_IP and kind == IP_TTL]
        check(ttls == [1], f"camcast's datagrams to the group carry a time-to-live of {ttls}, not 1")
        check(p.wait(60) == 1, f"camcast ended with {p.returncode}: {open(rig.path('camcast.log')).read()}")
        for n in names:
            wait_until(f"{n} did not get all {FIRST} images",
                       lambda n=n: camera_images(rxs[n]) >= FIRST, 5)
        with open(last, "rb") as f:
            frame = f.read()
        sets = {}
        for n in names:
            st = rxs[n].json()
            c = st["cameras"][0]
            check(c["address"] == "10.77.0.1", f"{n}: camera {c['address']}")
            check(c["images"] == FIRST and c["dropped"] == 0 and c["fragments_lost"] == 0,
                  f"{n}: {c['images']} images, {c['dropped']} dropped, {c['fragments_lost']} fragments lost")
            check(rxs[n].get("/snapshot.jpg") == frame, f"{n}: the snapshot is not camcast's last file")
            sets[n] = digests(rig.path(n))
            check(len(sets[n]) == FIRST, f"{n} kept {len(sets[n])} images, not {FIRST}")
        check(sets["r1"] == sets["r2"] == sets["r3"], "the receivers kept different images")
        print(f"three receivers got all {FIRST} images of one camcast, byte for byte the same")

        # r3 leaves: a receiver in its place that joins nothing gets nothing.
        rig.stop(rxs["r3"].proc)
        plain = rig.receiver(recv, ["-p", str(PORT), "--no-tcp", "--http", "127.0.0.1:0"], "r3-plain",
                             netns=spaces["r3"])
        p, last = rig.camcast(camcast, vcam, GROUP, PORT, frames=SECOND, netns=cam, name="camcast2")
        check(p.wait(60) == 1, f"camcast ended with {p.returncode}")
        for n in ("r1", "r2"):
            wait_until(f"{n} did not get the second run's images",
                       lambda n=n: camera_images(rxs[n]) >= FIRST + SECOND, 5)
            check(camera_images(rxs[n]) == FIRST + SECOND, f"{n}: {camera_images(rxs[n])} images")
        time.sleep(0.3)
        st = plain.json()
        check(st["images_complete"] == 0 and not st["cameras"] and not st["senders"],
              f"a receiver without --join got something: {st['images_complete']} images, {st['senders']}")
        print(f"after r3 left, r1 and r2 got the {SECOND} images of a second run; r3 got none")

        # IPv6: r1 joined the IPv6 group, r2 did not.
        send6(cam, frame, 5)
        wait_until("r1 did not get the IPv6 group's images",
                   lambda: rxs["r1"].json()["images_complete"] >= FIRST + SECOND + 5, 5)
        st1, st2 = rxs["r1"].json(), rxs["r2"].json()
        v6 = [c for c in st1["cameras"] if c["address"] == "fd77::1"]
        check(v6 and v6[0]["images"] == 5, f"r1's IPv6 camera: {v6}")
        check(rxs["r1"].get(f"/camera/{v6[0]['id']}/snapshot.jpg") == frame, "r1's IPv6 snapshot differs")
        check(st2["images_complete"] == FIRST + SECOND,
              f"r2, which did not join {GROUP6}, has {st2['images_complete']} images")
        print(f"the IPv6 group {GROUP6} reached r1, which joined it, and not r2")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__.split("\n\n")[3])
    if os.geteuid() != 0:
        print("multicast: skipped: network namespaces need root")
        return 77
    return main_of(lambda: run(*argv[1:]), "multicast")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
