"""End-to-end tests of the real pointer-relay: pointer-relay.exe under Wine with a real
WH_MOUSE_LL hook, or with --native the Linux program over X11's RECORD extension.

X input reaches low-level mouse hooks only through Wine's virtual desktop, so every test
runs on a private Xvfb display (with a prefix set up for one under Wine). xdotool produces
the input.

Usage: pointer_relay_e2e.py [--native] PATH/TO/pointer-relay[.exe]
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

from wine_session import start_wine

EXE = None
NATIVE = False


def command(*args):
    return [EXE, *args] if NATIVE else ["wine", EXE, *args]


class Relay:
    """One running pointer-relay.exe whose stdout lines are collected by a reader thread."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            command(*args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines = queue.Queue()
        self.raw = []
        self.stderr = b""
        threading.Thread(target=self._read_stdout, daemon=True).start()

    def _read_stdout(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.raw.append(raw)
            self.lines.put(raw)
        self.lines.put(None)

    def next_line(self, timeout=10.0):
        raw = self.lines.get(timeout=timeout)
        if raw is None:
            raise EOFError("stdout closed")
        if not raw.endswith(b"\n") or raw.endswith(b"\r\n"):
            raise AssertionError(f"line does not end in a single LF: {raw!r}")
        return json.loads(raw)

    def collect(self, seconds, keep=lambda line: True):
        """Lines (parsed) that arrive within the given time and pass keep."""
        out = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.next_line(timeout=left)
            except queue.Empty:
                break
            if keep(line):
                out.append(line)
        return out

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.next_line(timeout=left)
            except queue.Empty:
                break
            if predicate(line):
                return line
        raise AssertionError("expected line did not arrive")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=15.0):
        status = self.proc.wait(timeout=timeout)
        self.stderr = self.proc.stderr.read()
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def is_mouse(line, event=None):
    return line["type"] == "mouse" and (event is None or line["event"] == event)


class PointerRelayEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        display = cls.xvfb.stdout.readline().decode().strip()
        os.environ["DISPLAY"] = ":" + display
        if not NATIVE:
            start_wine()  # after DISPLAY: the wineserver keeps the display it started with

    @classmethod
    def tearDownClass(cls):
        if not NATIVE:
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def start(self, *args):
        relay = Relay(*args)
        self.addCleanup(relay.close)
        return relay

    def start_ready(self, *args):
        """A relay whose ready line has arrived and whose hook demonstrably sees X input."""
        relay = self.start(*args)
        ready = relay.next_line(timeout=30)
        self.assertEqual(ready["type"], "ready", ready)
        deadline = time.monotonic() + 30
        for attempt in range(1000):
            # The virtual desktop appears a moment after the hook; input sent before it
            # exists is lost, so probe until a move comes back.
            x, y = 11 + attempt % 7, 13
            xdotool("mousemove", str(x), str(y))
            try:
                relay.wait_for(lambda l: is_mouse(l) and l["x"] == x and l["y"] == y, 0.3)
                break
            except AssertionError:
                self.assertLess(time.monotonic(), deadline, "hook never saw X input")
        relay.collect(0.3)  # let stragglers of the probe pass
        return relay, ready

    def test_ready_line_first_with_pid_then_exit_0_on_ctrl_c(self):
        relay = self.start("--heartbeat-ms", "100")
        line = relay.next_line(timeout=30)
        raw_first = relay.raw[0]
        self.assertEqual(list(line.keys()), ["type", "version", "platform", "pid"])
        self.assertEqual(line["type"], "ready")
        self.assertEqual(line["version"], "0.1.0")
        self.assertEqual(line["platform"], "linux" if NATIVE else "windows")
        self.assertIsInstance(line["pid"], int)
        self.assertGreater(line["pid"], 0)
        self.assertEqual(raw_first, json.dumps(line, separators=(",", ":")).encode() + b"\n")
        relay.wait_for(lambda l: l["type"] == "heartbeat")
        relay.interrupt()
        self.assertEqual(relay.wait(), 0)

    def test_two_relays_report_their_own_pids(self):
        first, second = self.start(), self.start()
        pid_a = first.next_line(timeout=30)["pid"]
        pid_b = second.next_line(timeout=30)["pid"]
        self.assertNotEqual(pid_a, pid_b)

    def test_heartbeats_at_the_period(self):
        relay = self.start("--heartbeat-ms", "50")  # below the floor: acts as 100
        self.assertEqual(relay.next_line(timeout=30)["type"], "ready")
        beats = relay.collect(1.5, lambda l: l["type"] == "heartbeat")
        self.assertGreaterEqual(len(beats), 10)
        for before, after in zip(beats, beats[1:]):
            self.assertEqual(after["seq"], before["seq"] + 1)
            self.assertEqual(list(after.keys()), ["type", "seq", "uptime_ms", "dropped_events"])
            self.assertGreaterEqual(after["uptime_ms"] - before["uptime_ms"], 100)
            self.assertLess(after["uptime_ms"] - before["uptime_ms"], 160)
            self.assertEqual(after["dropped_events"], 0)

    def test_buttons_wheels_moves_and_drags(self):
        relay, _ = self.start_ready("--move-interval-ms", "0", "--heartbeat-ms", "60000")
        xdotool("mousemove", "300", "400")
        move = relay.wait_for(lambda l: is_mouse(l, "move") and l["x"] == 300.0)
        self.assertEqual((move["y"], move["button"], move["delta_x"], move["delta_y"]),
                         (400.0, 0, 0, 0))
        now_ms = time.time() * 1000
        self.assertLess(abs(move["ts_ms"] - now_ms), 5000)

        # (xdotool button, expected lines as (event, button, delta_x, delta_y))
        cases = [
            ("1", [("down", 0, 0, 0), ("up", 0, 0, 0)]),
            ("3", [("down", 1, 0, 0), ("up", 1, 0, 0)]),
            ("2", [("down", 2, 0, 0), ("up", 2, 0, 0)]),
            ("8", [("down", 3, 0, 0), ("up", 3, 0, 0)]),
            ("9", [("down", 4, 0, 0), ("up", 4, 0, 0)]),
            ("4", [("wheel", 0, 0, 120)]),
            ("5", [("wheel", 0, 0, -120)]),
            ("6", [("wheel", 0, -120, 0)]),
            ("7", [("wheel", 0, 120, 0)]),
        ]
        for button, expected in cases:
            with self.subTest(button=button):
                xdotool("click", button)
                got = [relay.wait_for(lambda l: is_mouse(l) and l["event"] != "move")
                       for _ in expected]
                self.assertEqual(
                    [(l["event"], l["button"], l["delta_x"], l["delta_y"]) for l in got],
                    expected)
                for line in got:
                    self.assertEqual((line["x"], line["y"]), (300.0, 400.0))

        xdotool("mousedown", "1")
        relay.wait_for(lambda l: is_mouse(l, "down"))
        xdotool("mousemove", "350", "420")
        drag = relay.wait_for(lambda l: is_mouse(l) and l["x"] == 350.0)
        self.assertEqual((drag["event"], drag["button"], drag["y"]), ("drag", 0, 420.0))
        xdotool("mouseup", "1")
        up = relay.wait_for(lambda l: is_mouse(l, "up"))
        self.assertEqual((up["button"], up["x"], up["y"]), (0, 350.0, 420.0))
        xdotool("mousemove", "0", "0")
        origin = relay.wait_for(lambda l: is_mouse(l, "move"))
        self.assertEqual((origin["x"], origin["y"]), (0.0, 0.0))
        self.assertIn(b'"x":0.0,"y":0.0,', relay.raw[-1])
        # The hook heard every move: its watchdog never stepped in.
        relay.interrupt()
        self.assertEqual(relay.wait(), 0)
        self.assertNotIn(b"installing the hook again", relay.stderr)

    def test_move_throttle(self):
        relay, _ = self.start_ready("--move-interval-ms", "400", "--heartbeat-ms", "60000")
        time.sleep(0.5)  # the probe's last reported move is now older than the interval
        for i in range(12):
            xdotool("mousemove", str(500 + i), "500")
            time.sleep(0.05)
        time.sleep(0.5)
        xdotool("mousemove", "700", "500")
        moves = relay.collect(1.0, lambda l: is_mouse(l, "move"))
        xs = [m["x"] for m in moves]
        self.assertEqual(xs[0], 500.0, xs)       # first move after a quiet spell passes
        self.assertEqual(xs[-1], 700.0, xs)      # a move after the interval passes
        self.assertLessEqual(len(moves), 4, xs)  # 12 moves in ~0.6 s thinned to at most 3
        for before, after in zip(moves, moves[1:]):
            self.assertGreaterEqual(after["ts_ms"] - before["ts_ms"], 400)

    def test_refused_command_line_exits_2_with_nothing_on_stdout(self):
        for args, message in [
            (["--bogus"], b"unknown argument: --bogus\n"),
            (["--heartbeat-ms", "-5"], b"invalid --heartbeat-ms value: -5\n"),
            (["--event-queue-capacity"], b"missing value for --event-queue-capacity\n"),
        ]:
            with self.subTest(args=args):
                result = subprocess.run(command(*args), capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                own = [l + b"\n" for l in result.stderr.split(b"\n")
                       if l and not l.startswith(b"wine:")]
                self.assertEqual(own, [message])

    def test_help_exits_0(self):
        result = subprocess.run(command("--help"), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"pointer-relay [--heartbeat-ms <ms>] "
                         b"[--move-interval-ms <ms>] [--event-queue-capacity <count>]\n")

    def test_exit_1_when_the_reader_goes_away(self):
        relay = self.start("--heartbeat-ms", "100")
        relay.next_line(timeout=30)
        relay.proc.stdout.close()  # the reader thread sees EOF or an error and stops
        self.assertEqual(relay.wait(timeout=30), 1)


    @unittest.skipUnless(NATIVE or "--native" in sys.argv, "the Linux program's own")
    def test_linux_signals_end_with_0_and_no_final_line(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                relay = self.start("--heartbeat-ms", "100")
                self.assertEqual(relay.next_line()["type"], "ready")
                relay.wait_for(lambda l: l["type"] == "heartbeat")
                relay.proc.send_signal(sig)
                self.assertEqual(relay.wait(), 0)
                self.assertTrue(relay.raw[-1].startswith(b'{"type":"heartbeat"'), relay.raw)

    @unittest.skipUnless(NATIVE or "--native" in sys.argv, "the Linux program's own")
    def test_linux_without_an_x_display_fails_saying_so(self):
        for display, message in [
            (None, "no X display: DISPLAY is not set (a Wayland session needs Xwayland for "
                   "pointer-relay)"),
            (":999", "cannot open X display :999"),
        ]:
            with self.subTest(display=display):
                env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
                if display:
                    env["DISPLAY"] = display
                result = subprocess.run([EXE], capture_output=True, timeout=30, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(json.loads(result.stdout), {
                    "type": "error", "code": "install_failed", "message": message})

    @unittest.skipUnless(NATIVE or "--native" in sys.argv, "the Linux program's own")
    def test_linux_x_server_gone_ends_with_one_error_line(self):
        """Whichever thread notices first, a lost display is one hook_disconnected line
        naming the display and exit 1; nothing of Xlib's own on stderr."""
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(xvfb.wait)
                self.addCleanup(xvfb.kill)
                display = ":" + xvfb.stdout.readline().decode().strip()
                env = dict(os.environ, DISPLAY=display)
                relay = subprocess.Popen([EXE, "--heartbeat-ms", "100"], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(relay.kill)
                ready = json.loads(relay.stdout.readline())
                self.assertEqual(ready["type"], "ready")
                time.sleep(0.05 * attempt)  # vary who notices first: hook, watchdog
                xvfb.kill()
                out, err = relay.communicate(timeout=15)
                lines = [json.loads(line) for line in out.splitlines()]
                self.assertEqual(relay.returncode, 1, err)
                self.assertEqual(lines[-1], {
                    "type": "error", "code": "hook_disconnected",
                    "message": f"lost the connection to X display {display}"}, lines[-3:])
                self.assertEqual([l for l in lines if l["type"] == "error"], lines[-1:])
                self.assertNotIn(b"XIO", err)


if __name__ == "__main__":
    if sys.argv[1] == "--native":
        NATIVE = True
        sys.argv.pop(1)
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
