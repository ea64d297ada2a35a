"""The native loopcap against a private PulseAudio and a private PipeWire (through
pipewire-pulse): CPU per second of audio, against parec recording the same two sources at
16 kHz mono s16, with the server's own CPU (every daemon of it) counted in both; the
latency from a frame's first-sample capture time to its record arriving at the reader, with
and without echo cancellation, over both streams and for each; and how far each stream's stamps stray from a straight line
fitted over each continuous run, with the steps between runs counted.

The server's own CPU wanders by 10-20% from one measurement to the next, and by more when
its graph pauses, so the programs take turns on the same server, REPEATS times (3 by
default), the order reversed every other round so that a slow drift of the server falls on
each alike; the means are compared, and each loopcap turn's CPU with the server against the
parec turn of its round (the median of those differences, and in how many rounds loopcap
took no more).

Usage: pulse_capture_bench.py LOOPCAP[,LOOPCAP ...] [SECONDS] [REPEATS] [pulseaudio[@RATE]|pipewire ...]

"pulseaudio@44100" runs the private PulseAudio with its sinks at 44.1 kHz.

Two builds separated by a comma take turns with parec on the same server, so a change can be
measured against the build before it.
"""

import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from private_pipewire import PrivatePipeWire  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402
from stamp_lines import continuous_runs, line_deviation, steps_ms  # noqa: E402

RECORD = 672


def tasks(pid):
    """The process's threads' /proc directories (none of them end in these runs)."""
    try:
        return [f"/proc/{pid}/task/{tid}" for tid in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return []


def cpu_seconds(pid):
    """CPU time of every thread of the process so far, as the scheduler counts it (in
    nanoseconds: the clock ticks of /proc/PID/stat, 10 ms each, are too coarse for a few
    milliseconds a second over a turn)."""
    total = 0
    for task in tasks(pid):
        try:
            with open(f"{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:  # a thread that ended meanwhile
            continue
    return total / 1e9


def switches(pid):
    """Context switches of every thread of the process so far: each is a sleep and a
    wake-up, the bulk of a capture program's CPU here."""
    total = 0
    for task in tasks(pid):
        try:
            with open(f"{task}/status") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if name in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                        total += int(value)
        except OSError:  # a thread that ended meanwhile
            continue
    return total


def usage(pids):
    """CPU seconds and context switches of the processes so far."""
    return (sum(cpu_seconds(pid) for pid in pids), sum(switches(pid) for pid in pids))


def server_pids(server):
    daemons = getattr(server, "daemons", None)
    return [d.pid for d in daemons] if daemons else [server.proc.pid]


def measure(pulse, commands, seconds, reader=None):
    """CPU seconds of the commands and of the server over `seconds` of running, and their
    context switches."""
    procs = []
    try:
        for c in commands:
            procs.append(subprocess.Popen(c, env=pulse.env, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL))
        threads = []
        for proc in procs:
            target = reader or (lambda p: [None for _ in iter(lambda: p.stdout.read(65536), b"")])
            thread = threading.Thread(target=target, args=(proc,), daemon=True)
            thread.start()
            threads.append(thread)
        time.sleep(1)  # past start-up
        own_pids, daemon_pids = [p.pid for p in procs], server_pids(pulse)
        own_before, server_before = usage(own_pids), usage(daemon_pids)
        time.sleep(seconds)
        own_after, server_after = usage(own_pids), usage(daemon_pids)
        for proc in procs:
            proc.send_signal(2)
        for proc in procs:
            proc.wait(timeout=30)
        for thread in threads:
            thread.join(timeout=5)
        return (own_after[0] - own_before[0], server_after[0] - server_before[0],
                own_after[1] - own_before[1], server_after[1] - server_before[1])
    finally:
        # A loopcap left behind would reconnect to every server after this one.
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def latency_reader(latencies, stamps):
    """Per stream id: each record's latency at the reader, and its stamp."""
    def read(proc):
        buffer = b""
        while chunk := proc.stdout.read1(65536):
            now = time.monotonic_ns()
            buffer += chunk
            while len(buffer) >= RECORD:
                ts = struct.unpack_from("<Q", buffer, 20)[0]
                latencies.setdefault(buffer[5], []).append((now - ts) / 1e6)
                stamps.setdefault(buffer[5], []).append(ts)
                buffer = buffer[RECORD:]
    return read


def stream_name(stream_id):
    return "system" if stream_id == 1 else "mic"


def percentiles(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.1f} ms, p99 "
            f"{values[int(len(values) * 0.99)]:.1f} ms")


def run_server(kind, loopcaps, seconds, repeats, work):
    if kind.startswith("pulseaudio"):  # "pulseaudio@44100": its sinks at that rate
        rate = int(kind.partition("@")[2] or 48000)
        server = PrivatePulse(os.path.join(work, kind), rate)
    else:
        server = PrivatePipeWire(os.path.join(work, kind))
    server.start()
    try:
        server.pactl("load-module", "module-loopback", "source=spk.monitor", "sink=micsink",
                     "latency_msec=120", "adjust_time=0")
        tone = os.path.join(work, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth",
                        "600", "sine", "440", "vol", "0.3"], check=True)
        server.play("spk", tone)
        server.play("micsink", tone)
        time.sleep(1)
        idle = measure(server, [["sleep", str(seconds + 2)]], seconds)
        parec = [["parec", "-d", source, "--rate=16000", "--channels=1", "--format=s16le",
                  "--raw", "--latency-msec=10"] for source in ("spk.monitor", "micsink.monitor")]
        programs = [("parec, both sources", parec, False)]
        for loopcap in loopcaps:
            name = loopcap if len(loopcaps) > 1 else "loopcap"
            programs += [(f"{name} --stream both", [[loopcap, "--stream", "both"]], True),
                         (f"{name} --stream both --aec auto",
                          [[loopcap, "--stream", "both", "--aec", "auto"]], True)]
        cpu = {name: [] for name, _, _ in programs}
        for round_ in range(repeats):
            for name, commands, stamped in programs[::-1] if round_ % 2 else programs:
                latencies, stamps = {}, {}
                cpu[name].append(measure(server, commands, seconds,
                                         latency_reader(latencies, stamps) if stamped else None))
                if not stamped:
                    continue
                every = [x for v in latencies.values() for x in v]
                if not every:  # the program did not get going (a server slow to answer)
                    print(f"[{kind}] {name}: no records in this turn")
                    continue
                # The streams apart too: with echo cancellation the microphone waits for its
                # pairing with the loopback, and a figure over both hides that.
                apart = "; ".join(f"{stream_name(s)} {percentiles(v)}"
                                  for s, v in sorted(latencies.items()))
                lines = []
                for s, v in sorted(stamps.items()):
                    runs = continuous_runs(v)
                    (p99, top), steps = line_deviation(v, runs), steps_ms(v, runs)
                    listed = f" ({', '.join(f'{x:+.1f}' for x in steps)} ms)" if steps else ""
                    lines.append(f"{stream_name(s)} p99 {p99:.2f} ms (largest "
                                 f"{top:.2f}), {len(steps)} steps{listed}")
                print(f"[{kind}] {name}: capture-to-reader latency {percentiles(every)} over "
                      f"{len(every)} records ({apart}); stamps off lines fitted over continuous "
                      f"runs: {'; '.join(lines)}")
    finally:
        server.stop()
    print(f"[{kind}] server alone (players only): {idle[1] / seconds * 1000:.1f} ms CPU per s")
    for name, runs in cpu.items():
        together = [(r[0] + r[1]) / seconds * 1000 for r in runs]
        own = statistics.mean(r[0] for r in runs) / seconds * 1000
        server_cpu = statistics.mean(r[1] for r in runs) / seconds * 1000
        own_switches = statistics.mean(r[2] for r in runs) / seconds
        server_switches = statistics.mean(r[3] for r in runs) / seconds
        print(f"[{kind}] {name}: {own:.1f} ms CPU per s of audio, server {server_cpu:.1f} ms, "
              f"together {own + server_cpu:.1f} ms (mean of {len(runs)}; together "
              f"{min(together):.1f} to {max(together):.1f}); context switches a second "
              f"{own_switches:.0f}, server {server_switches:.0f}")
    parec_runs = cpu[programs[0][0]]
    for name, runs in list(cpu.items())[1:]:
        # Turn by turn against the round's parec: the server's wander between rounds is
        # larger than what is compared, and a pairing takes it out where it is slow.
        differences = [((r[0] + r[1]) - (p[0] + p[1])) / seconds * 1000
                       for r, p in zip(runs, parec_runs)]
        own = [(r[0] - p[0]) / seconds * 1000 for r, p in zip(runs, parec_runs)]
        print(f"[{kind}] {name} against parec round by round: together "
              f"{statistics.median(differences):+.1f} ms CPU per s (median; "
              f"{min(differences):+.1f} to {max(differences):+.1f}), no more than parec in "
              f"{sum(d <= 0 for d in differences)} of {len(differences)}; own "
              f"{statistics.median(own):+.1f} ms")


def main():
    # Stopped with SIGTERM (a timeout, a kill), the bench still stops its private server and
    # what it started, as after Ctrl-C: the cleanups run on SystemExit, not on the signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    loopcaps = [os.path.abspath(path) for path in sys.argv[1].split(",")]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    kinds = sys.argv[4:] or ["pulseaudio", "pipewire"]
    with tempfile.TemporaryDirectory() as work:
        for kind in kinds:
            run_server(kind, loopcaps, seconds, repeats, work)


if __name__ == "__main__":
    main()
