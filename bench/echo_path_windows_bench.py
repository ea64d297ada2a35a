"""Echo removal over a real echo path, window by window, on a private PulseAudio and a
private PipeWire: pink noise plays on the loudspeakers and reaches the "microphone" through
module-loopback at DELAY ms and half volume. The echo's level is taken from a plain capture
of the microphone; then `--stream both --aec auto` records for SECONDS and the echo left is
measured in every 5 s window of the microphone stream (the windows counted from its first
frame). A canceller that drifts shows as windows falling behind the best one. Also: whether
each capture is continuous (aud0's rule, every step 20 ms give or take 1 ms).

Usage: echo_path_windows_bench.py LOOPCAP [SECONDS [DELAY_MS ...]]
"""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from loopcap_run import record  # noqa: E402
from private_pipewire import PrivatePipeWire  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402

MIC = 2
WINDOW_NS = 5_000_000_000


def rms_dbfs(samples):
    power = sum(s * s for s in samples) / max(len(samples), 1)
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def continuous(records):
    last = {}
    for source, ts, _, _ in records:
        if source in last and abs(ts - last[source] - 20_000_000) > 1_000_000:
            return False
        last[source] = ts
    return True


def windows(records):
    mic = [r for r in records if r[0] == MIC]
    first = mic[0][1]
    out = {}
    for _, ts, _, samples in mic:
        out.setdefault((ts - first) // WINDOW_NS, []).extend(samples)
    # The last window is cut short by the stop (and its frames go out unprocessed).
    return [rms_dbfs(out[w]) for w in sorted(out)[:-1]]


def run_server(kind, loopcap, seconds, delays, work):
    server = (PrivatePulse if kind == "pulseaudio" else PrivatePipeWire)(os.path.join(work, kind))
    server.start()
    noise = os.path.join(work, "pink.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", noise, "synth",
                    str(seconds + 30), "pinknoise", "vol", "0.3"], check=True)
    try:
        for delay in delays:
            module = server.pactl("load-module", "module-loopback", "source=spk.monitor",
                                  "sink=micsink", f"latency_msec={delay}", "adjust_time=0",
                                  "source_dont_move=true", "sink_dont_move=true").strip()
            server.set_module_volume(module, "50%")
            server.play("spk", noise)
            time.sleep(2)
            plain = record(loopcap, server.env, ["--stream", "mic"], 8)
            echo = rms_dbfs([s for r in plain[100:] for s in r[3]])
            cancelled = record(loopcap, server.env, ["--stream", "both", "--aec", "auto"], seconds)
            server.stop_players()
            server.pactl("unload-module", module)
            erle = [echo - level for level in windows(cancelled)]
            after_first = erle[1:]
            best = max(after_first) if after_first else math.nan
            print(f"[{kind}] echo path {delay} ms: echo {echo:.1f} dBFS; ERLE per 5 s window "
                  f"{' '.join(f'{e:.1f}' for e in erle)} dB; after the first window worst "
                  f"{min(after_first):.1f}, best {best:.1f} dB; continuous: "
                  f"{'yes' if continuous(cancelled) else 'no'}")
    finally:
        server.stop()


def main():
    # Stopped with SIGTERM (a timeout, a kill), the bench still stops its private server and
    # what it started, as after Ctrl-C: the cleanups run on SystemExit, not on the signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    loopcap = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    delays = [int(d) for d in sys.argv[3:]] or [120, 250]
    with tempfile.TemporaryDirectory() as work:
        for kind in ("pulseaudio", "pipewire"):
            run_server(kind, loopcap, seconds, delays, work)


if __name__ == "__main__":
    main()
