"""Echo removal over a reverberant real echo path, on a private PipeWire: the loudspeakers'
monitor reaches the "microphone" through PipeWire's filter-chain convolver, with a room's
response (tests/e2e/room_path.py: a direct path DELAY ms late, reflections at 3 and 9 ms,
then noise decaying by 60 dB over RT60, as strong as the direct path). The
far end and the near end are two espeak-ng voices; the near voice plays into the
microphone's sink as loud as the echo.

Per delay, from 4 s into each 8 s recording to 1 s before its end (as the end-to-end
test over the plain path):
- the path's delay as the recording shows it (the convolver's and the graph's together):
  the lag of the best match of the microphone's loudness envelope with the loopback's;
- far only: the echo's level raw (`--aec off`) and after cancellation (`--aec auto`),
  and each second of the cancelled run against the echo's mean level;
- far only again with the PipeWire daemon stopped for 60 ms 4 s in (a loaded machine's
  graph stalls so, and the microphone loses audio): each half second around it;
- the near voice alone, raw and cancelled, and in double talk cancelled, each over exactly
  one phrase of a gapless repetition (any such window holds the same near voice);
- every microphone record accounted for: the cancelled runs' microphone streams continuous
  (every step 20 ms give or take 1 ms) and the drop lines they printed.

Usage: room_echo_path_bench.py LOOPCAP [RT60_S [DELAY_MS ...]]   (default 0.4 120 250)
"""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from loopcap_run import Loopcap, parse_records  # noqa: E402
from private_pipewire import PrivatePipeWire  # noqa: E402
from room_path import RoomPath  # noqa: E402
from speech import speech  # noqa: E402

SYSTEM, MIC = 1, 2
SAMPLE_NS = 62_500
STALL_AT_S, STALL_MS = 4, 60


def rms_dbfs(samples):
    power = sum(s * s for s in samples) / max(len(samples), 1)
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def run_loopcap(loopcap, server, aec, seconds, stall_at=None):
    """Both streams for `seconds`; the records by stream, the microphone's drop lines (ms)
    and its steps other than 20 ms (seconds in, ms). With stall_at, the PipeWire daemon is
    stopped for STALL_MS that many seconds in, as a loaded machine's graph stalls."""
    run = Loopcap([loopcap], "--stream", "both", "--aec", aec, env=server.env)
    run.wait_for_code("RECORDING_STARTED")
    if stall_at is not None:
        time.sleep(stall_at)
        daemon = server.daemons[0].pid
        os.kill(daemon, signal.SIGSTOP)
        time.sleep(STALL_MS / 1000)
        os.kill(daemon, signal.SIGCONT)
        seconds -= stall_at
    time.sleep(seconds)
    run.proc.send_signal(2)
    if run.finish() != 0:
        raise RuntimeError(f"loopcap failed: {run.status}")
    streams = {SYSTEM: [], MIC: []}
    for record in parse_records(bytes(run.output)):
        streams[record[0]].append(record)
    dropped = sum(line.get("dropped_ms", 0) for line in run.status
                  if isinstance(line, dict) and line.get("stream") == "mic")
    mic = streams[MIC]
    steps = [(round((b[1] - mic[0][1]) / 1e9, 1), round((b[1] - a[1]) / 1e6, 1))
             for a, b in zip(mic, mic[1:]) if abs(b[1] - a[1] - 20_000_000) > 1_000_000]
    return streams, dropped, steps


def per_window(records, begin_s, end_s, length_s):
    """The level of each window of length_s from begin_s to end_s after the first record."""
    first, length = records[0][1], int(length_s * 1e9)
    starts = [first + int(begin_s * 1e9) + k * length
              for k in range(round((end_s - begin_s) / length_s))]
    return [rms_dbfs([s for r in records if 0 <= r[1] - start < length for s in r[3]])
            for start in starts]


def window(records, window_s=None):
    """The samples from 4 s after the first record to 1 s before the last (or window_s)."""
    start, end = records[0][1] + 4_000_000_000, records[-1][1] - 1_000_000_000
    if window_s is not None:
        assert start + int(window_s * 1e9) <= end
        end = start + int(window_s * 1e9)
    return [s for r in records if start <= r[1] < end for s in r[3]]


def envelope(records, origin, count, step=16):
    """Mean magnitude per `step` samples (1 ms), placed by the records' stamps."""
    out = [0.0] * count
    for _, ts, _, samples in records:
        first = (ts - origin) // SAMPLE_NS
        for n, sample in enumerate(samples):
            index = (first + n) // step
            if 0 <= index < count:
                out[index] += abs(sample) / step
    return out


def path_delay_ms(streams, longest_ms=600):
    """The lag at which the microphone's envelope best matches the loopback's."""
    origin = max(streams[SYSTEM][0][1], streams[MIC][0][1])
    count = int((min(streams[SYSTEM][-1][1], streams[MIC][-1][1]) - origin) // 1_000_000)
    far, mic = envelope(streams[SYSTEM], origin, count), envelope(streams[MIC], origin, count)
    far_mean, mic_mean = sum(far) / count, sum(mic) / count
    far = [x - far_mean for x in far]
    mic = [x - mic_mean for x in mic]

    def score(lag):
        return sum(f * m for f, m in zip(far, mic[lag:]))

    return max(range(longest_ms), key=score)


def measure(loopcap, server, delay_ms, rt60_s, far, near_voice):
    path = RoomPath(server, delay_ms, rt60_s)
    runs = {}
    try:
        server.play("spk", far)
        time.sleep(1)
        raw = run_loopcap(loopcap, server, "off", 8)[0]
        echo = rms_dbfs(window(raw[MIC]))
        measured_delay = path_delay_ms(raw)
        runs["far only"] = run_loopcap(loopcap, server, "auto", 8)
        after = rms_dbfs(window(runs["far only"][0][MIC]))
        runs["graph stalled"] = run_loopcap(loopcap, server, "auto", 8, STALL_AT_S)
        server.stop_players()

        # The near voice as loud as the echo.
        near_path, phrase_s = near_voice(echo)
        server.play("micsink", near_path)
        time.sleep(1)
        seconds = phrase_s + 5.5
        alone_raw = rms_dbfs(window(run_loopcap(loopcap, server, "off", seconds)[0][MIC],
                                    phrase_s))
        runs["near alone"] = run_loopcap(loopcap, server, "auto", seconds)
        alone = rms_dbfs(window(runs["near alone"][0][MIC], phrase_s))
        server.play("spk", far)
        time.sleep(1)
        runs["double talk"] = run_loopcap(loopcap, server, "auto", seconds)
        double_talk = rms_dbfs(window(runs["double talk"][0][MIC], phrase_s))
    finally:
        server.stop_players()
        path.close()
    first = per_window(runs["far only"][0][MIC], 0, 8, 1)
    stalled = per_window(runs["graph stalled"][0][MIC], STALL_AT_S - 1, STALL_AT_S + 2, 0.5)
    print(f"RT60 {rt60_s} s, response delay {delay_ms} ms (measured {measured_delay} ms): "
          f"echo {echo:.1f} dBFS, after cancellation {after:.1f} dBFS, far-only ERLE "
          f"{echo - after:.1f} dB; each second of the run below the echo's mean level: "
          + ", ".join(f"{echo - level:.1f}" for level in first) + " dB")
    print(f"    the graph stalled {STALL_MS} ms {STALL_AT_S} s in: each half second from 1 s "
          "before to 2 s after, below the echo's mean level: "
          + ", ".join(f"{echo - level:.1f}" for level in stalled) + " dB")
    print(f"    near voice alone {alone_raw:.1f} dBFS raw, {alone:.1f} cancelled "
          f"({alone - alone_raw:+.1f} dB); in double talk {double_talk:.1f} dBFS "
          f"({double_talk - alone_raw:+.1f} dB against alone raw, "
          f"{double_talk - alone:+.1f} against alone cancelled)")
    for name, (_, dropped, steps) in runs.items():
        print(f"    {name}, cancelled: microphone "
              + (f"steps (s in, ms) {steps}" if steps else "continuous")
              + f", drop lines {dropped} ms")


def main():
    # Stopped with SIGTERM (a timeout, a kill), the bench still stops its private server and
    # what it started, as after Ctrl-C: the cleanups run on SystemExit, not on the signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    loopcap = os.path.abspath(sys.argv[1])
    rt60_s = float(sys.argv[2]) if len(sys.argv) > 2 else 0.4
    delays = [int(d) for d in sys.argv[3:]] or [120, 250]
    directory = tempfile.mkdtemp(prefix="room-echo-bench-")
    server = PrivatePipeWire(os.path.join(directory, "pipewire"))
    server.start()
    try:
        far, _ = speech(directory, "far", "The quick brown fox jumps over the lazy dog while "
                        "the band plays on in the distance, and nobody seems to mind at all.",
                        "en-us", 0.5, 1)

        def near_voice(echo_dbfs):
            # Spoken once at a known level, then scaled to the echo's level.
            path, phrase_s = speech(directory, "near", "Hello, this is the near end talking "
                                    "into my microphone right now, can you hear me clearly?",
                                    "en-gb+f3", 0.4, 6)
            level = float(subprocess.run(
                ["sox", path, "-n", "stats"], capture_output=True, text=True,
                check=True).stderr.split("RMS lev dB")[1].split()[0])
            scaled = os.path.join(directory, f"near{round(echo_dbfs)}.wav")
            if not os.path.exists(scaled):
                subprocess.run(["sox", path, scaled, "vol", f"{echo_dbfs - level:.1f}dB"],
                               check=True)
            return scaled, phrase_s

        for delay_ms in delays:
            measure(loopcap, server, delay_ms, rt60_s, far, near_voice)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
