"""The native loopcap against a private PulseAudio: CPU per second of audio, against parec
recording the same two sources at 16 kHz mono s16, with the server's own CPU counted in
both; and the latency from a frame's first-sample capture time to its record arriving at
the reader, with and without echo cancellation.

Usage: pulse_capture_bench.py LOOPCAP [SECONDS]
"""

import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from private_pulse import PrivatePulse  # noqa: E402

RECORD = 672
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def measure(pulse, commands, seconds, reader=None):
    """CPU seconds of the commands and of the server over `seconds` of running."""
    procs = [subprocess.Popen(c, env=pulse.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) for c in commands]
    threads = []
    for proc in procs:
        target = reader or (lambda p: [None for _ in iter(lambda: p.stdout.read(65536), b"")])
        thread = threading.Thread(target=target, args=(proc,), daemon=True)
        thread.start()
        threads.append(thread)
    time.sleep(1)  # past start-up
    own = sum(cpu_seconds(p.pid) for p in procs)
    server = cpu_seconds(pulse.proc.pid)
    time.sleep(seconds)
    own = sum(cpu_seconds(p.pid) for p in procs) - own
    server = cpu_seconds(pulse.proc.pid) - server
    for proc in procs:
        proc.send_signal(2)
    for proc in procs:
        proc.wait(timeout=30)
    for thread in threads:
        thread.join(timeout=5)
    return own, server


def latency_reader(latencies):
    def read(proc):
        buffer = b""
        while chunk := proc.stdout.read1(65536):
            now = time.monotonic_ns()
            buffer += chunk
            while len(buffer) >= RECORD:
                ts = struct.unpack_from("<Q", buffer, 20)[0]
                latencies.append((now - ts) / 1e6)
                buffer = buffer[RECORD:]
    return read


def main():
    loopcap = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as work:
        pulse = PrivatePulse(os.path.join(work, "pulse"))
        pulse.start("load-module module-loopback source=spk.monitor sink=micsink "
                    "latency_msec=120 adjust_time=0\n")
        tone = os.path.join(work, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                        "600", "sine", "440", "vol", "0.3"], check=True)
        pulse.play("spk", tone)
        pulse.play("micsink", tone)
        time.sleep(1)
        idle = measure(pulse, [["sleep", str(seconds + 2)]], seconds)
        rows = []
        parec = [["parec", "-d", source, "--rate=16000", "--channels=1", "--format=s16le",
                  "--raw", "--latency-msec=10"] for source in ("spk.monitor", "micsink.monitor")]
        rows.append(("parec, both sources", measure(pulse, parec, seconds)))
        for args, name in ((["--stream", "both"], "loopcap --stream both"),
                           (["--stream", "both", "--aec", "auto"], "loopcap --stream both --aec auto")):
            latencies = []
            own, server = measure(pulse, [[loopcap, *args]], seconds, latency_reader(latencies))
            rows.append((name, (own, server)))
            latencies.sort()
            print(f"{name}: capture-to-reader latency median {statistics.median(latencies):.1f} ms, "
                  f"p99 {latencies[int(len(latencies) * 0.99)]:.1f} ms over {len(latencies)} records")
        pulse.stop()
    print(f"server alone (players only): {idle[1] / seconds * 1000:.1f} ms CPU per s")
    for name, (own, server) in rows:
        print(f"{name}: {own / seconds * 1000:.1f} ms CPU per s of audio, server "
              f"{server / seconds * 1000:.1f} ms, together {(own + server) / seconds * 1000:.1f} ms")


if __name__ == "__main__":
    main()
