"""End-to-end tests of the real loopcap.exe under Wine, recording from a private PulseAudio.

A null sink's monitor is the default source, so a tone played into that sink is what the
"microphone" hears. Wine 8 has no loopback capture, which makes `--stream system` a real
test of the preflight failure path.

Usage: loopcap_e2e.py LOOPCAP.exe PIPE_SERVER.exe AUD0
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from loopcap_run import RECORD_BYTES, Loopcap, parse_records, tone_frequency
from wine_session import SCRIPTS, start_wine, windows_path

LOOPCAP = PIPE_SERVER = AUD0 = None
TONE_HZ = 440


class LoopcapEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="loopcap-e2e-")
        pulse_script = os.path.join(SCRIPTS, "pulse-env.sh")
        start_wine(f"&& source '{pulse_script}' && pulse_start '{cls.dir}/pulse'",
                   ("XDG_RUNTIME_DIR", "PULSE_SERVER"))
        tone = os.path.join(cls.dir, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "30",
                        "sine", str(TONE_HZ), "vol", "0.5"], check=True)
        cls.player = subprocess.Popen(
            ["bash", "-c", f"while true; do paplay -d micsink '{tone}' || sleep 0.2; done"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # The first capture of a fresh Wine session gets its first packet about a second
        # late (Wine's sound driver settling); a capture that runs until its first record
        # takes that second out of the tests.
        warm_up = Loopcap(["wine", LOOPCAP], "--stream", "mic")
        deadline = time.monotonic() + 30
        while len(warm_up.output) < RECORD_BYTES and time.monotonic() < deadline:
            time.sleep(0.05)
        warm_up.proc.send_signal(signal.SIGINT)
        warm_up.finish()
        warm_up.close()

    @classmethod
    def tearDownClass(cls):
        os.killpg(cls.player.pid, signal.SIGTERM)
        cls.player.wait()
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        subprocess.run(["pactl", "exit"], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, *args, **kwargs):
        run = Loopcap(["wine", LOOPCAP], *args, **kwargs)
        self.addCleanup(run.close)
        return run

    def check_capture(self, data, seconds):
        records = parse_records(bytes(data))
        # The device may take a moment to deliver its first packet; once it does, records
        # come at 50 per second of capture time.
        self.assertGreaterEqual(len(records), 25 * seconds)
        self.assertLessEqual(len(records), 50 * seconds + 100)
        span_s = (records[-1][1] - records[0][1]) / 1e9 + 0.02
        self.assertAlmostEqual(len(records) / span_s, 50, delta=5)
        self.assertEqual({r[0] for r in records}, {2})
        self.assertEqual([r[2] for r in records], list(range(len(records))))
        middle = [s for r in records[len(records) // 4:3 * len(records) // 4] for s in r[3]]
        self.assertAlmostEqual(tone_frequency(middle), TONE_HZ, delta=5)
        for before, after in zip(records, records[1:]):
            # The filtered period: 20 ms as the device clock runs, never under 19 ms.
            self.assertGreaterEqual(after[1] - before[1], 19_000_000)
        path = os.path.join(self.dir, "check.aud0")
        with open(path, "wb") as f:
            f.write(data)
        # Every record valid and in order. Wine derives packet positions from its own sound
        # server's timing, which wanders by milliseconds a second: timestamps that follow it
        # show small gaps, which aud0 reports (exit 1) and which are all this may contain.
        report = subprocess.run([AUD0, "--json", path], capture_output=True)
        self.assertIn(report.returncode, (0, 1), report.stderr)
        summary = json.loads(report.stdout)
        self.assertEqual(summary["streams"]["mic"]["frames"], len(records))
        self.assertEqual({f["kind"] for f in summary["faults"]} - {"gap"}, set(), summary)

    def record_for(self, run, seconds, context=lambda: ""):
        """context: what else a failure message should say."""
        def detail():
            return f"Wine said {run.wine}; {context()}"

        try:
            run.wait_for_code("RECORDING_STARTED")
        except AssertionError as error:
            raise AssertionError(f"{error}; {detail()}") from None
        time.sleep(seconds)
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0, f"{run.status}; {detail()}")
        self.assertEqual(run.codes(), ["RECORDING_STARTED", "RECORDING_STOPPED"])

    def test_microphone_to_stdout_and_sigint(self):
        run = self.start("--stream", "mic")
        self.record_for(run, 3)
        self.check_capture(run.output, 3)

    def test_stop_line_on_standard_input(self):
        """A host that cannot send Ctrl-C writes "stop": RECORDING_STOPPED, exit 0 within
        a second, every record whole and in sequence."""
        run = self.start("--stream", "mic", stdin=subprocess.PIPE)
        run.wait_for_code("RECORDING_STARTED")
        # After the server restart of another test, the first packet may come late again.
        deadline = time.monotonic() + 10
        while len(run.output) < RECORD_BYTES and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(2)
        run.proc.stdin.write(b"hello\r\n")  # any other line changes nothing
        run.proc.stdin.flush()
        time.sleep(0.5)
        self.assertIsNone(run.proc.poll())
        self.assertLess(run.stop_by_stdin(b" stop\r\n"), 1.0)
        self.assertEqual(run.finish(), 0, run.status)
        self.assertEqual(run.codes(), ["RECORDING_STARTED", "RECORDING_STOPPED"])
        self.check_capture(run.output, 2)

    def test_microphone_to_a_file(self):
        path = os.path.join(self.dir, "out.aud0")
        with open(path, "wb") as f:
            f.write(b"old contents that must go")
        run = self.start("--stream", "mic", "--output", "file", "--output-path", windows_path(path))
        self.record_for(run, 2)
        self.assertEqual(run.output, b"")
        with open(path, "rb") as f:
            self.check_capture(f.read(), 2)

    def test_microphone_to_a_named_pipe(self):
        path = os.path.join(self.dir, "piped.aud0")
        pipe = r"\\.\pipe\loopcap-e2e"
        server = subprocess.Popen(["wine", PIPE_SERVER, pipe, windows_path(path), "1000"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(server.kill)
        began = time.monotonic()
        said = []  # the server's lines, with when they came

        def read_server():
            for line in server.stdout:
                said.append((round(time.monotonic() - began, 3), line))

        reader = threading.Thread(target=read_server, daemon=True)
        reader.start()
        # loopcap's wait for the pipe (5 s) is what is tested, not how long Wine takes to
        # start a process: loopcap starts once the server runs, a second before its pipe.
        deadline = time.monotonic() + 30
        while not said and server.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(said and said[0][1].startswith(b"started"), (said, server.poll()))
        run = self.start("--stream", "mic", "--output", "file", "--output-path", pipe)

        def context():
            ended = run.proc.poll()
            return (f"{round(time.monotonic() - began, 3)} s after the start, loopcap "
                    f"{'runs' if ended is None else f'ended with {ended}'}, its lines at "
                    f"{run.arrivals} s; "
                    f"the pipe server said {said}, exit {server.poll()}")

        self.record_for(run, 2, context)
        server.wait(timeout=30)
        reader.join(timeout=5)
        self.assertIn(b"received", b"".join(line for _, line in said), context())
        with open(path, "rb") as f:
            self.check_capture(f.read(), 2)

    def test_reader_going_away_stops_with_output_write_failed(self):
        run = self.start("--stream", "mic")
        run.wait_for_code("RECORDING_STARTED")
        time.sleep(0.5)
        run.proc.stdout.close()
        self.assertEqual(run.finish(), 1, run.status)
        self.assertEqual(run.codes(),
                         ["RECORDING_STARTED", "OUTPUT_WRITE_FAILED", "RECORDING_STOPPED"])
        failure = run.status[1]
        self.assertEqual((failure["stream"], failure["domain"], failure["stage"]),
                         ("mic", "local_output", "write"))

    def start_reader_that_stalls(self):
        """A microphone run writing into a pipe that the test reads only when it decides."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        run = self.start("--stream", "mic", stdout=write_end)
        os.close(write_end)
        run.wait_for_code("RECORDING_STARTED")
        return run, read_end

    def test_sigint_while_the_reader_has_stalled(self):
        run, read_end = self.start_reader_that_stalls()
        # A pipe holds 64 KiB, two seconds of records: then the writes stall.
        time.sleep(4)
        begin = time.monotonic()
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0, run.status)
        self.assertLess(time.monotonic() - begin, 2)
        # What the stalled output never took is reported before the last line.
        self.assertEqual(run.codes(),
                         ["RECORDING_STARTED", "CAPTURE_STATUS", "RECORDING_STOPPED"])
        drop = run.status[1]
        self.assertEqual((drop["operation"], drop["stream"]), ("FrameQueue.Push", "mic"))
        self.assertGreater(drop["dropped_ms"], 0)
        os.set_blocking(read_end, False)
        data = bytearray()
        try:
            while chunk := os.read(read_end, 65536):
                data += chunk
        except BlockingIOError:
            pass
        records = parse_records(bytes(data))  # whole records only
        self.assertGreaterEqual(len(records), 50)
        self.assertLess(len(records), 150)  # the writes did stall
        self.assertEqual([r[2] for r in records], list(range(len(records))))

    def kill_sound_server_for(self, seconds):
        subprocess.run(["pactl", "exit"], check=True)
        time.sleep(seconds)
        pulse_script = os.path.join(SCRIPTS, "pulse-env.sh")
        subprocess.run(["bash", "-c", f"source '{pulse_script}' && pulse_start '{self.dir}/pulse'"],
                       check=True)

    def test_sound_server_killed_and_back_after_3_s(self):
        # Wine's stream wakes without audio for good once its server is gone, and Wine does
        # not connect to a server that comes back: every new stream's Initialize says E_FAIL,
        # which is no reason to retry. So the run ends saying so instead of going silent.
        # (A real recovery from a server restart is the native Linux test's.)
        run = self.start("--stream", "mic")
        run.wait_for_code("RECORDING_STARTED")
        time.sleep(1)
        begin = time.monotonic()
        self.kill_sound_server_for(3)
        self.assertEqual(run.finish(), 1, run.status)
        self.assertLess(time.monotonic() - begin, 10)
        self.assertEqual(run.codes(), ["RECORDING_STARTED", "CAPTURE_STATUS", "CAPTURE_FAILED",
                                       "RECORDING_STOPPED"])
        self.assertEqual((run.status[1]["status"], run.status[1]["reason"]),
                         ("reconnect_started", "device_unavailable"))
        self.assertEqual((run.status[2]["operation"], run.status[2]["platform_code"]),
                         ("Initialize", "0x80004005"))

    def test_reader_stalled_past_the_queue_cap_gets_every_drop_reported(self):
        run, read_end = self.start_reader_that_stalls()
        # The queue holds 60 s of one stream and the pipe 2 s: 5 s more are dropped.
        time.sleep(67)
        data = bytearray()

        def drain():
            while chunk := os.read(read_end, 65536):
                data.extend(chunk)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        time.sleep(3)
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0, run.status)
        reader.join(timeout=5)
        drops = [line for line in run.status if isinstance(line, dict)
                 and line.get("operation") == "FrameQueue.Push"]
        self.assertGreaterEqual(len(drops), 1, run.status)
        self.assertEqual({line["stream"] for line in drops}, {"mic"})
        dropped_ms = sum(line["dropped_ms"] for line in drops)
        self.assertGreater(dropped_ms, 3000)
        self.assertEqual(run.codes()[-1], "RECORDING_STOPPED")
        path = os.path.join(self.dir, "dropped.aud0")
        with open(path, "wb") as f:
            f.write(data)
        report = json.loads(subprocess.run([AUD0, "--json", path], capture_output=True).stdout)
        gaps = [(f["offset"] // 672, f["size_ms"]) for f in report["faults"] if f["kind"] == "gap"]
        missing_ms = sum(size for _, size in gaps)
        # Wine's timing wanders by a few milliseconds a second on top of the drops. Where
        # more is missing, the gaps (record, ms) and the lines tell a drop left unreported
        # from audio Wine's own stream lost.
        self.assertAlmostEqual(missing_ms, dropped_ms, delta=100 + dropped_ms * 0.01,
                               msg=(gaps[:12], [line["dropped_ms"] for line in drops],
                                    run.codes()))

    def test_pipe_without_server_fails_after_the_wait(self):
        begin = time.monotonic()
        run = self.start("--stream", "mic", "--output", "file", "--output-path",
                         r"\\.\pipe\nobody-listens")
        self.assertEqual(run.finish(), 1)
        self.assertGreaterEqual(time.monotonic() - begin, 4.5)
        self.assertEqual(run.codes(), ["OUTPUT_WRITE_FAILED"])
        self.assertNotIn("stream", run.status[0])

    def test_system_stream_fails_in_preflight_under_wine(self):
        run = self.start("--stream", "system")
        self.assertEqual(run.finish(), 1)
        self.assertEqual(run.output, b"")
        self.assertEqual(run.status, [{
            "code": "CAPTURE_FAILED", "message": "Audio capture failed.", "stream": "system",
            "domain": "local_capture", "stage": "start", "reason": "backend_unavailable",
            "recoverable": False, "raw_code": "CAPTURE_FAILED", "platform_code": "0x88890003",
            "platform_code_name": "HRESULT", "backend": "wasapi", "operation": "GetService"}])

    def test_refused_command_lines(self):
        usage = ("Usage: loopcap.exe [--stream system|mic|both] [--aec off|auto|webrtc|system] "
                 "[--output stdout|file] [--output-path <path>]\n")
        for args in (["--help"], ["--stream", "System"], ["--output", "file"], ["--stream"]):
            with self.subTest(args=args):
                run = self.start(*args)
                self.assertEqual(run.finish(), 2)
                self.assertEqual(run.output, b"")
                self.assertEqual(run.codes(), ["INVALID_ARGS", usage])


if __name__ == "__main__":
    LOOPCAP, PIPE_SERVER, AUD0 = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
