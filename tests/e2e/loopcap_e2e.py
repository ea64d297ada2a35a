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
import time
import unittest

from loopcap_run import Loopcap, parse_records, tone_frequency
from wine_session import SCRIPTS, start_wine

LOOPCAP = PIPE_SERVER = AUD0 = None
TONE_HZ = 440


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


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
            ["bash", "-c", f"while true; do paplay -d micsink '{tone}'; done"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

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
            self.assertGreaterEqual(after[1] - before[1], 20_000_000)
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

    def record_for(self, run, seconds):
        run.wait_for_code("RECORDING_STARTED")
        time.sleep(seconds)
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0, run.status)
        self.assertEqual(run.codes(), ["RECORDING_STARTED", "RECORDING_STOPPED"])

    def test_microphone_to_stdout_and_sigint(self):
        run = self.start("--stream", "mic")
        self.record_for(run, 3)
        self.check_capture(run.output, 3)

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
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(server.kill)
        # Started before the server exists: loopcap waits for it.
        run = self.start("--stream", "mic", "--output", "file", "--output-path", pipe)
        self.record_for(run, 2)
        out, _ = server.communicate(timeout=30)
        self.assertIn(b"received", out)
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
