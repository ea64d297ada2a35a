"""Real minutes of capture on a private PulseAudio and a private PipeWire: are the stamps
continuous where the audio is, and do they step only where audio was lost?

A 25 Hz tone plays into the default sink (the system stream) and into the microphone's sink
for the whole run. 25 Hz has whole periods in a second, so the tone's phase at a record's
stamp, taken modulo one second, is the same for every record if the stamps are the times the
samples were played; a stamp off by d milliseconds moves it by d (modulo the 40 ms period).
For each stream the bench reports:
- the steps: stamps more than 1 ms off the 20 ms period, each with how far the tone's phase
  moved across it. A step where the phase stays put is audio lost (the stamps followed the
  loss); a step that moves the phase by its own size is time without audio: the server's
  clock stepped, or its graph paused (the tone plays through it and pauses with it);
- how far the stamps stray from straight lines fitted over the continuous runs (99th
  percentile and largest);
- how far the stamps stray from the times the tone was played: the phase offset of every
  second of audio, as a rate (the sound server's sample clock against the stamps' clock, in
  ppm) and how far the offsets stray from that rate's line within the continuous runs
  (99th percentile and largest);
- the drop lines' dropped_ms, summed.
The echo-cancelled microphone's high-pass filter removes a 25 Hz tone: its phase is then
reported as not measurable.

"wine" runs LOOPCAP, then loopcap.exe, under Wine (the project's prefix), recording the
microphone from a private PulseAudio through Wine's own sound driver; Wine has no loopback
capture, so it records `--stream mic` whatever the arguments.

Usage: stamp_continuity_bench.py LOOPCAP [MINUTES=10] [pulseaudio|pipewire ...]
           [-- LOOPCAP ARGUMENTS (default: --stream both --aec auto)]
       stamp_continuity_bench.py LOOPCAP.EXE [MINUTES=10] wine
"""

import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from loopcap_run import parse_records, tone_phase  # noqa: E402
from private_pipewire import PrivatePipeWire  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402
from stamp_lines import continuous_runs, line_deviation, slope, steps_ms  # noqa: E402
from wine_session import start_wine, windows_path  # noqa: E402

HZ = 25
WINDOW = 50  # records: one second, 25 periods


def phase_offset_ms(window):
    """Where the tone's phase puts the window's stamps, in ms modulo its 40 ms period, and the
    tone's amplitude (0..1)."""
    phase, amplitude = tone_phase(window, HZ)
    return phase / (2 * math.pi * HZ) * 1000, amplitude


def wrapped(ms):
    period = 1000 / HZ
    return (ms + period / 2) % period - period / 2


def percentile_and_largest(values):
    values = sorted(abs(v) for v in values)
    return (values[int(len(values) * 0.99)], values[-1]) if values else (0.0, 0.0)


def report(kind, name, records, dropped_ms):
    stamps = [r[1] for r in records]
    runs = continuous_runs(stamps)
    p99, top = line_deviation(stamps, runs)
    print(f"[{kind}] {name}: {len(records)} records, {len(runs) - 1} steps; stamps off lines "
          f"fitted over continuous runs p99 {p99:.2f} ms (largest {top:.2f}); drop lines "
          f"{dropped_ms} ms")
    windows = [(s, phase_offset_ms(records[s:s + WINDOW]))
               for start, end in runs for s in range(start, end - WINDOW + 1, WINDOW)]
    loud = [(s, off) for s, (off, amplitude) in windows if amplitude > 0.01]
    if len(loud) < len(windows) // 2 or not loud:
        print(f"[{kind}] {name}: the tone is not measurable in this stream")
        phase = None
    else:
        reference = loud[0][1]
        phase = {s: wrapped(off - reference) for s, off in loud}
        # Within each continuous run, unwrapped second by second (a clock rate shows as a
        # line, not a saw); the rate is the longest run's, each run has its own offset (the
        # steps are judged below).
        per_run = []
        for start, end in runs:
            points, previous, total = [], None, 0.0
            for s in sorted(s for s in phase if start <= s < end):
                total = phase[s] if previous is None else total + wrapped(phase[s] - previous)
                previous = phase[s]
                points.append((s / WINDOW, total))
            if points:
                per_run.append(points)
        rate = slope(max(per_run, key=len))
        off_line = []
        for points in per_run:
            offset = sum(y - rate * t for t, y in points) / len(points)
            off_line += [y - rate * t - offset for t, y in points]
        p99, top = percentile_and_largest(off_line)
        print(f"[{kind}] {name}: stamps against the tone's played time, per second: the "
              f"tone's clock {rate * 1000:+.0f} ppm against the stamps', within continuous "
              f"runs off that rate's line p99 {p99:.2f} ms, largest {top:.2f} ms")
    for i, step in enumerate(steps_ms(stamps, runs)):
        end, start = runs[i][1], runs[i + 1][0]
        line = f"[{kind}] {name}: step of {step:+.1f} ms after record {end}"
        if phase is not None and end >= WINDOW and start + WINDOW <= len(records):
            before, _ = phase_offset_ms(records[end - WINDOW:end])
            after, _ = phase_offset_ms(records[start:start + WINDOW])
            moved = wrapped(after - before)
            verdict = ("audio lost" if abs(moved) < 2
                       else "no audio lost: the server paused or its clock stepped")
            line += f", the tone's phase moved {moved:+.1f} ms: {verdict}"
        print(line)


def run_server(kind, loopcap, minutes, args, work):
    server = (PrivatePipeWire if kind == "pipewire" else PrivatePulse)(os.path.join(work, kind))
    server.start()
    try:
        tone = os.path.join(work, "tone.wav")
        if not os.path.exists(tone):
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth",
                            str(minutes * 60 + 30), "sine", str(HZ), "vol", "0.5"], check=True)
        server.play("spk", tone)
        server.play("micsink", tone)
        time.sleep(1)
        output = os.path.join(work, f"{kind}.aud0")
        if kind == "wine":
            # A wineserver keeps the sound server it first met: start it after PULSE_SERVER is set.
            for key in ("XDG_RUNTIME_DIR", "PULSE_SERVER"):
                os.environ[key] = server.env[key]
            start_wine()
            args = ["--stream", "mic"]
            command = ["wine", loopcap, *args, "--output", "file", "--output-path",
                       windows_path(output)]
            env = os.environ
        else:
            command = [loopcap, *args, "--output", "file", "--output-path", output]
            env = server.env
        with open(os.path.join(work, f"{kind}.err"), "w") as err:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
            try:
                time.sleep(minutes * 60)
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    finally:
        if kind == "wine":
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        server.stop()
    dropped = {1: 0, 2: 0}
    with open(os.path.join(work, f"{kind}.err")) as err:
        for line in err:
            status = json.loads(line)
            if "dropped_ms" in status:
                dropped[1 if status.get("stream") == "system" else 2] += status["dropped_ms"]
    with open(output, "rb") as f:
        records = parse_records(f.read())
    for stream, name in ((1, "system"), (2, "mic")):
        mine = [r for r in records if r[0] == stream]
        if mine:
            report(kind, f"{' '.join(args)}, {name}", mine, dropped[stream])


def main():
    # Stopped with SIGTERM (a timeout, a kill), the bench still stops its private server and
    # what it started, as after Ctrl-C: the cleanups run on SystemExit, not on the signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    argv = sys.argv[1:]
    args = ["--stream", "both", "--aec", "auto"]
    if "--" in argv:
        args = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    loopcap = os.path.abspath(argv[0])
    minutes = float(argv[1]) if len(argv) > 1 else 10
    kinds = argv[2:] or ["pulseaudio", "pipewire"]
    with tempfile.TemporaryDirectory() as work:
        for kind in kinds:
            run_server(kind, loopcap, minutes, args, work)


if __name__ == "__main__":
    main()
