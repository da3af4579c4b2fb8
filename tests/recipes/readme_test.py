#!/usr/bin/env python3
"""The README's commands that run on one machine, run as the README writes them.

Each command is looked up in README.md by its exact line, so a README that
changes a command without changing this test fails here. Only what cannot run
in a test is replaced: the documentation addresses 192.0.2.x by 127.0.0.x,
the fixed ports by free ones, the folders of an installed system by folders
of the test's own, and a minute of recording by a few seconds. The camera is
vcam.

Checked:
  - every camcast-recv example starts, listens and ends cleanly on SIGTERM;
  - every camcast example streams from vcam and writes its JPEG file;
  - the two recording recipes make Matroska clips of Motion-JPEG whose every
    frame is, byte for byte, an image the receiver got (and, from the -d
    folder, exactly the saved images, in order).

    readme_test.py README CAMCAST_RECV CAMCAST VCAM_PRELOAD

Exits 77 (skipped, with one line) where ffmpeg or ffprobe is missing.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = 20  # seconds for any one step


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_line(readme, prefix):
    """The one code line of the README that starts with PREFIX (or, for a PREFIX
    ending in "$", that is PREFIX), without its comment."""
    lines = [re.sub(r"\s+#.*$", "", l.strip()) for l in readme.splitlines() if l.startswith("    ")]
    if prefix.endswith("$"):
        found = [l for l in lines if l == prefix[:-1]]
    else:
        found = [l for l in lines if l.startswith(prefix)]
    check(len(found) == 1, f"README: {len(found)} code lines start with {prefix!r}, want 1")
    return found[0]


def command(line, subst):
    """LINE with each (old, new) of SUBST replaced, split as the shell would."""
    for old, new in subst:
        line = line.replace(old, new)
    return shlex.split(line)


def wait_for(what, predicate, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def start_receiver(argv_for, cwd, env):
    """A Receiver of argv_for(): called again for other free ports when a port
    it gave was taken meanwhile (free_port closes the socket it bound, and a
    test running beside this one may take the port before the receiver)."""
    for attempt in range(3):
        try:
            return Receiver(argv_for(), cwd, env)
        except Failure as e:
            if attempt == 2 or "Address already in use" not in str(e):
                raise


class Receiver:
    """A camcast-recv of a README line, running until stopped."""

    def __init__(self, argv, cwd, env):
        self.log = os.path.join(cwd, f"recv-{os.getpid()}-{time.monotonic_ns()}.log")
        self.err = open(self.log, "w")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        wait_for(f"{argv}: listening", lambda: "listening on" in self.text() or self.proc.poll() is not None)
        check(self.proc.poll() is None, f"{shlex.join(argv)} ended: {self.text()}")

    def text(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure(f"{shlex.join(self.proc.args)} did not end on SIGTERM")
        self.err.close()
        check(self.proc.returncode == 0,
              f"{shlex.join(self.proc.args)} ended with {self.proc.returncode}: {self.text()}")


def stream(camcast_argv, env, frames, cwd):
    """camcast under vcam for FRAMES frames (vcam then fails the next dequeue)."""
    io = "read" if "-r" in camcast_argv else "VIDIOC_DQBUF"
    env = dict(env, VCAM_FAIL=f"{io}:EIO@{frames + 1}")
    r = subprocess.run(camcast_argv, env=env, cwd=cwd, capture_output=True, text=True,
                       timeout=DEADLINE)
    check(r.returncode == 1 and "Input/output error" in r.stderr,
          f"{shlex.join(camcast_argv)}: status {r.returncode}, {r.stderr!r}")


def is_jpeg(path):
    with open(path, "rb") as f:
        data = f.read()
    return data[:2] == b"\xff\xd8" and data.rstrip(b"\0")[-2:] == b"\xff\xd9"


def clip_frames(clip, out_dir):
    """The frames of a Matroska clip, as the bytes stored in it (no decoding)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name:format=format_name", "-of", "csv=p=0", clip],
                           capture_output=True, text=True, timeout=DEADLINE)
    check(probe.returncode == 0, f"ffprobe {clip}: {probe.stderr}")
    check("mjpeg" in probe.stdout and "matroska" in probe.stdout,
          f"{clip} is not Motion-JPEG in Matroska: {probe.stdout!r}")
    os.makedirs(out_dir)
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-c", "copy", "-f", "image2",
                        os.path.join(out_dir, "%06d.jpg")], capture_output=True, text=True,
                       timeout=DEADLINE)
    check(r.returncode == 0, f"extracting {clip}: {r.stderr}")
    frames = []
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name), "rb") as f:
            frames.append(f.read())
    return frames


def main():
    readme_path, recv_bin, camcast_bin, preload = sys.argv[1:5]
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            print(f"readme_test: {tool} is not installed; the recipes are not tried")
            return 77
    with open(readme_path) as f:
        readme = f.read()
    tmp = tempfile.mkdtemp(prefix=f"camcast-readme-{os.getpid()}-")
    receivers = []
    try:
        bins = os.path.join(tmp, "bin")
        os.makedirs(bins)
        os.symlink(recv_bin, os.path.join(bins, "camcast-recv"))
        os.symlink(camcast_bin, os.path.join(bins, "camcast"))
        env = dict(os.environ, PATH=bins + os.pathsep + os.environ.get("PATH", ""))
        cam_env = dict(env, LD_PRELOAD=preload)
        cred = os.path.join(tmp, "http-credentials")
        fd = os.open(cred, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b"viewer:readme-secret\n")
        os.close(fd)

        # The receiver examples: each starts and ends cleanly.
        def recv_argv(prefix):
            recv_subst = [("-p 6000", f"-p {free_port()}"), ("0.0.0.0:8080", f"127.0.0.1:{free_port()}"),
                          ("127.0.0.1:8081", f"127.0.0.1:{free_port()}"),
                          ("/etc/camcast-recv/http-credentials", cred),
                          ("/run/camcast/", tmp + "/run/"), ("192.0.2.", "127.0.0.")]
            argv = command(readme_line(readme, prefix), recv_subst)
            if "--http" not in " ".join(argv):  # the one without --http takes a free port too
                argv += ["--http", f"127.0.0.1:{free_port()}"]
            if not any(a in ("-p", "--port") for a in argv):
                argv += ["-p", str(free_port())]
            return argv

        os.makedirs(tmp + "/run")
        for prefix in ("camcast-recv -p 6000", "camcast-recv --http 0.0.0.0:8080",
                       "camcast-recv --name 192.0.2.10=door"):
            r = start_receiver(lambda: recv_argv(prefix), tmp, env)
            receivers.append(r)
            r.stop()
            receivers.remove(r)
            print(f"ok: {prefix} ...")

        # One receiver for the camcast examples and the recipes: the "door"
        # camera of the README's names is vcam on 127.0.0.1.
        saved = os.path.join(tmp, "images")
        recv = start_receiver(lambda: ["camcast-recv", "-p", str(free_port()), "--http",
                                       f"127.0.0.1:{free_port()}", "--name", "127.0.0.1=door",
                                       "-d", saved, "-k", "100000"], tmp, env)
        args = recv.proc.args
        port = int(args[args.index("-p") + 1])
        http = args[args.index("--http") + 1]
        receivers.append(recv)
        cam_subst = [("192.0.2.10", "127.0.0.1"), ("-p 5000", f"-p {port}"),
                     ("/tmp/frame.jpg", os.path.join(tmp, "frame.jpg")),
                     ("/run/camcast", tmp + "/run-camcast")]
        for prefix in ("camcast -d /dev/video0 -o /tmp/frame.jpg -f 1 -i 192.0.2.10 -p 5000$",
                       "camcast -d /dev/video0 -o /tmp/frame.jpg -f 1 -i 192.0.2.10 -p 5000 -t 1$",
                       "camcast -o /tmp/frame.jpg -f 0 ", "camcast -o /tmp/frame.jpg -f 2 ",
                       "camcast -o /tmp/frame.jpg -f 1 -r", "camcast -o /tmp/frame.jpg -f 1 -u",
                       "camcast -o /tmp/frame.jpg -f 1 -W 320", "install -d -m 700 /run/camcast",
                       "camcast -d /dev/video0 -o /run/camcast/frame.jpg"):
            argv = command(readme_line(readme, prefix), cam_subst)
            if argv[0] == "install":
                subprocess.run(argv, check=True, timeout=DEADLINE)
                check(os.stat(argv[-1]).st_mode & 0o777 == 0o700, f"{argv[-1]} is not private")
            else:
                stream(argv, cam_env, 5, tmp)
                check(is_jpeg(argv[argv.index("-o") + 1]), f"{prefix}: no JPEG file written")
            print(f"ok: {prefix.rstrip('$')} ...")

        # Recording from the stream, while camcast sends 4 s of frames.
        live = subprocess.Popen(["camcast", "-o", os.path.join(tmp, "live.jpg"), "-f", "1", "-i",
                                 "127.0.0.1", "-p", str(port)], env=cam_env, cwd=tmp,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for("the door camera's images",
                     lambda: os.path.isdir(os.path.join(saved, "door")))
            line = readme_line(readme, "ffmpeg -use_wallclock_as_timestamps 1")
            argv = command(line, [("127.0.0.1:8080", http), ("-t 60", "-t 3")])
            url = next(a for a in argv if a.startswith("http://"))
            argv[argv.index(url)] = url.replace("http://", "http://viewer:readme-secret@")
            saved_before = len(os.listdir(os.path.join(saved, "door")))
            r = subprocess.run(["ffmpeg", "-v", "error", "-y"] + argv[1:], cwd=tmp, env=env,
                               capture_output=True, text=True, timeout=DEADLINE)
            saved_meanwhile = len(os.listdir(os.path.join(saved, "door"))) - saved_before
            check(r.returncode == 0, f"{line}: {r.stderr}")
        finally:
            live.terminate()
            live.wait(DEADLINE)
        received = set()
        for root, _, names in os.walk(saved):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    received.add(f.read())
        frames = clip_frames(os.path.join(tmp, "door.mkv"), os.path.join(tmp, "from-stream"))
        # At the camera's rate: about as many frames as the receiver saved while
        # ffmpeg ran (which is also ffmpeg's start), and a few every second.
        # That rate is vcam's natively, and less under an emulator.
        check(len(frames) >= 10 and len(frames) >= 0.6 * saved_meanwhile,
              f"the clip from the stream has {len(frames)} frames in 3 s, "
              f"of {saved_meanwhile} images the receiver got meanwhile")
        check(all(f in received for f in frames),
              "a frame of the clip from the stream is no image the receiver got")
        print(f"ok: the clip from the stream: {len(frames)} frames, each a received image "
              f"(the receiver got {saved_meanwhile} meanwhile)")

        # Recording from the -d folder: exactly the saved images, in order.
        line = readme_line(readme, "ffmpeg -framerate 30 -pattern_type glob")
        r = subprocess.run(["ffmpeg", "-v", "error", "-y"] + command(line, [])[1:], cwd=tmp,
                           capture_output=True, text=True, timeout=DEADLINE)
        check(r.returncode == 0, f"{line}: {r.stderr}")
        door = os.path.join(saved, "door")
        want = []
        for name in sorted(os.listdir(door)):
            with open(os.path.join(door, name), "rb") as f:
                want.append(f.read())
        frames = clip_frames(os.path.join(tmp, "door-saved.mkv"), os.path.join(tmp, "from-dir"))
        check(frames == want, f"the clip from the folder has {len(frames)} frames, "
                              f"not the {len(want)} saved images in order")
        print(f"ok: the clip from the folder: the {len(frames)} saved images, in order")
        recv.stop()
        receivers.remove(recv)
    except Failure as e:
        print(f"readme_test: {e}")
        return 1
    finally:
        for r in receivers:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print("readme_test: every README command tried here works as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
