"""How loud the microphone stream of an AUD0 capture is while only the loudspeakers talk.

The main job's near voice pauses for 3 s after each sentence while the far end goes on:
in those pauses whatever the microphone stream still carries is echo. Prints the level of
the system stream and of the microphone stream over the quietest half-second windows of
the microphone, and how far apart they are.

Usage: echo_report.py CAPTURE.aud0
"""

import math
import struct
import sys

RECORD = 672


def level_dbfs(samples):
    power = sum(s * s for s in samples) / max(1, len(samples))
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    streams = {1: {}, 2: {}}
    for offset in range(0, len(data) - RECORD + 1, RECORD):
        stream, ts = struct.unpack_from("<5xB14xQ", data, offset)
        if stream in streams and data[offset:offset + 4] == b"AUD0":
            streams[stream][ts // 500_000_000] = streams[stream].get(ts // 500_000_000, []) + \
                list(struct.unpack_from("<320h", data, offset + 32))
    # Half-second windows both streams cover fully, skipping the first 3 s of convergence.
    windows = sorted(set(streams[1]) & set(streams[2]))[6:-1]
    # Records are stamped on the filtered device clock, so a window holds 24 or 25 of them.
    windows = [w for w in windows if min(len(streams[1][w]), len(streams[2][w])) >= 7680]
    if len(windows) < 4:
        print("echo: the capture is too short to tell (needs both streams for 5 s)")
        return
    quiet = sorted(windows, key=lambda w: level_dbfs(streams[2][w]))[:max(2, len(windows) // 4)]
    system = level_dbfs([s for w in quiet for s in streams[1][w]])
    mic = level_dbfs([s for w in quiet for s in streams[2][w]])
    print(f"echo: while the near end is silent the loudspeakers play at {system:.1f} dBFS and "
          f"the microphone stream carries {mic:.1f} dBFS ({system - mic:.1f} dB below)")


if __name__ == "__main__":
    main(sys.argv[1])
