"""The echo-cancelled session over a real echo path, beside the sound server's own echo
canceller (module-echo-cancel, aec_method=webrtc) on the same path, in a private
PulseAudio: the far end plays into the canceller's sink (so both cancellers hear the same
loudspeakers), reaches the "microphone" through module-loopback at DELAY ms and half
volume, and a near voice talks into it too.

For each: the echo's level raw and after cancellation (ERLE), from 4 s to 1 s before the
end of an 8 s recording; and the near voice's level alone and in double talk, each taken
over exactly one phrase of a gapless repetition.

The server's canceller runs with its gain controls off (they would move the levels) and
otherwise its defaults, or with the AEC_ARGS given. On the private server's null sinks it
resynchronises its two streams now and then ("Playback after capture" in its log), which a
sound card's steady clock would not make it do.

Usage: pulse_echo_cancel_bench.py LOOPCAP [DELAY_MS [AEC_ARGS]]
"""

import math
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from loopcap_run import record  # noqa: E402
from private_pulse import PrivatePulse  # noqa: E402
from speech import speech  # noqa: E402

MIC = 2


def rms_dbfs(samples):
    power = sum(s * s for s in samples) / max(len(samples), 1)
    return 10 * math.log10(power / 32768.0 ** 2) if power > 0 else -math.inf


def record_mic(loopcap, pulse, args, seconds, window_s=None):
    """The microphone's samples from 4 s into the recording to 1 s before its end (or for
    window_s seconds)."""
    mic = [r for r in record(loopcap, pulse.env, args, seconds) if r[0] == MIC]
    start, end = mic[0][1] + 4_000_000_000, mic[-1][1] - 1_000_000_000
    if window_s is not None:
        end = start + int(window_s * 1e9)
    return [s for r in mic if start <= r[1] < end for s in r[3]]


def main():
    # Stopped with SIGTERM (a timeout, a kill), the bench still stops its private server and
    # what it started, as after Ctrl-C: the cleanups run on SystemExit, not on the signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    loopcap = os.path.abspath(sys.argv[1])
    delay_ms = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    aec_args = (sys.argv[3] if len(sys.argv) > 3
                else "analog_gain_control=0 digital_gain_control=0")
    directory = tempfile.mkdtemp(prefix="echo-cancel-bench-")
    pulse = PrivatePulse(directory)
    pulse.start()
    try:
        far, _ = speech(directory, "far", "The quick brown fox jumps over the lazy dog while "
                        "the band plays on in the distance, and nobody seems to mind at all.",
                        "en-us", 0.5, 1)
        near, phrase_s = speech(directory, "near", "Hello, this is the near end talking into "
                                "my microphone right now, can you hear me clearly?", "en-gb+f3",
                                0.4, 6)
        pulse.pactl("load-module", "module-echo-cancel", "aec_method=webrtc",
                    "source_master=micsink.monitor", "sink_master=spk", "source_name=ec_src",
                    "sink_name=ec_sink",
                    f'aec_args="{aec_args}"')
        loop = pulse.pactl("load-module", "module-loopback", "source=spk.monitor",
                           "sink=micsink", f"latency_msec={delay_ms}", "adjust_time=0",
                           "source_dont_move=true", "sink_dont_move=true").strip()
        pulse.set_module_volume(loop, "50%")
        ours = ["--stream", "both", "--aec", "auto"]
        raw = ["--stream", "mic"]

        def use_source(name):
            pulse.pactl("set-default-source", name)

        results = {}
        pulse.play("ec_sink", far)
        time.sleep(2)
        use_source("micsink.monitor")
        echo = rms_dbfs(record_mic(loopcap, pulse, raw, 8))
        results["loopcap"] = [rms_dbfs(record_mic(loopcap, pulse, ours, 8))]
        use_source("ec_src")
        results["module-echo-cancel"] = [rms_dbfs(record_mic(loopcap, pulse, raw, 8))]
        pulse.stop_players()

        pulse.play("micsink", near)
        time.sleep(1)
        use_source("micsink.monitor")
        near_alone = rms_dbfs(record_mic(loopcap, pulse, raw, phrase_s + 5.5, phrase_s))
        pulse.play("ec_sink", far)
        time.sleep(2)
        results["loopcap"].append(
            rms_dbfs(record_mic(loopcap, pulse, ours, phrase_s + 5.5, phrase_s)))
        use_source("ec_src")
        results["module-echo-cancel"].append(
            rms_dbfs(record_mic(loopcap, pulse, raw, phrase_s + 5.5, phrase_s)))
        pulse.stop_players()

        print(f"echo path {delay_ms} ms: echo {echo:.1f} dBFS; near voice alone "
              f"{near_alone:.1f} dBFS; module-echo-cancel with {aec_args}")
        for name, (cancelled, double_talk) in results.items():
            erle = f"{echo - cancelled:.1f} dB" if cancelled > -math.inf else "digital silence"
            print(f"{name:>18}: after cancellation {cancelled:.1f} dBFS (ERLE {erle}); near "
                  f"voice in double talk {double_talk:.1f} dBFS ({double_talk - near_alone:+.1f} "
                  "dB)")
    finally:
        pulse.stop()


if __name__ == "__main__":
    main()
