"""Running loopcap and reading what it writes: AUD0 records and status lines."""

import json
import math
import queue
import struct
import subprocess
import threading
import time

RECORD_BYTES = 672


def parse_records(data):
    """(stream, timestamp, sequence, samples) of every record; asserts the fixed fields."""
    assert len(data) % RECORD_BYTES == 0, f"{len(data)} bytes is not whole records"
    records = []
    for offset in range(0, len(data), RECORD_BYTES):
        header = data[offset:offset + 32]
        magic, version, stream, channels, reserved, rate, count, payload, ts, seq = struct.unpack(
            "<4sBBBBIIIQI", header)
        assert (magic, version, channels, reserved, rate, count, payload) == (
            b"AUD0", 1, 1, 0, 16000, 320, 640), header
        samples = struct.unpack("<320h", data[offset + 32:offset + RECORD_BYTES])
        records.append((stream, ts, seq, samples))
    return records


def tone_phase(records, hz):
    """The phase (radians) and amplitude (0..1) of a tone of `hz`, a whole number of periods
    a second, at the records' stamps: the same for every stretch of records whose stamps are
    the times their samples were played; a stamp off by d seconds moves it by 2 pi hz d."""
    i_sum = q_sum = 0.0
    count = 0
    for _, ts, _, samples in records:
        for n, sample in enumerate(samples):
            # Whole periods a second: the phase of t is the phase of t mod 1 s.
            angle = 2 * math.pi * hz * ((ts + n * 62_500) % 1_000_000_000) / 1e9
            i_sum += sample * math.cos(angle)
            q_sum += sample * math.sin(angle)
            count += 1
    return math.atan2(q_sum, i_sum), 2 * math.hypot(i_sum, q_sum) / max(count, 1) / 32768


def tone_frequency(samples, rate=16000):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return crossings * rate / len(samples)


class Loopcap:
    """A running loopcap (native, or loopcap.exe under Wine); stdout bytes and stderr lines
    are collected by threads."""

    def __init__(self, command, *args, stdout=subprocess.PIPE, env=None, stdin=subprocess.DEVNULL):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([*command, *args], stdin=stdin,
                                     stdout=stdout, stderr=subprocess.PIPE, env=env)
        self.output = bytearray()
        self.lines = queue.Queue()
        self.status = []
        self.arrivals = []  # seconds from the start to each line of status
        # Wine's own messages ("wine: ..."): not the program's, but what tells why a process
        # under Wine died.
        self.wine = []
        self.threads = [threading.Thread(target=self._read_status, daemon=True)]
        if stdout == subprocess.PIPE:
            self.threads.append(threading.Thread(target=self._read_output, daemon=True))
        for thread in self.threads:
            thread.start()

    def _read_output(self):
        try:
            while chunk := self.proc.stdout.read1(65536):
                self.output += chunk
        except (OSError, ValueError):
            pass

    def _read_status(self):
        for raw in iter(self.proc.stderr.readline, b""):
            assert raw.endswith(b"\n") and not raw.endswith(b"\r\n"), raw
            if raw.startswith(b"wine:"):
                self.wine.append(raw.decode(errors="replace"))
                continue
            self.arrivals.append(round(time.monotonic() - self.started, 3))
            if raw.startswith(b"{"):
                line = json.loads(raw)
                self.status.append(line)
                self.lines.put(line)
            else:
                self.status.append(raw.decode(errors="replace"))
        self.lines.put(None)  # the end of standard error: no code comes any more

    def wait_for_code(self, code, timeout=30):
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)  # for any later wait
                break
            if line.get("code") == code:
                return
        raise AssertionError(f"{code} not printed; status so far: {self.status}")

    def finish(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        # Everything was written before the exit; the pipes may stay open a moment longer
        # in Wine's helper processes, so do not wait for their end.
        for thread in self.threads:
            thread.join(timeout=1)
        return status

    def stop_by_stdin(self, line=b"stop\n"):
        """Writes the stop line; the seconds until the process ended."""
        started = time.monotonic()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)
        return time.monotonic() - started

    def codes(self):
        return [line["code"] if isinstance(line, dict) else line for line in self.status]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # A stream whose reader is still blocked in a read cannot be closed under it.
        if not any(thread.is_alive() for thread in self.threads):
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream is not None:
                    stream.close()


def record(binary, env, args, seconds):
    """Records `seconds` with loopcap `args` (from RECORDING_STARTED to an orderly stop) and
    returns its records."""
    run = Loopcap([binary], *args, env=env)
    run.wait_for_code("RECORDING_STARTED")
    time.sleep(seconds)
    run.proc.send_signal(2)
    if run.finish() != 0:
        raise RuntimeError(f"loopcap failed: {run.status}")
    return parse_records(bytes(run.output))
