"""Spoken phrases for the echo-cancellation runs, made with espeak-ng and sox."""

import math
import os
import subprocess


def speech(directory, name, text, voice, amplitude, repeats=1):
    """A 48 kHz mono WAV of the phrase `repeats` times over (gapless, unlike paplay's loop)
    at the given peak amplitude, made once per directory; and the length of one phrase in
    seconds."""
    path = os.path.join(directory, name + ".wav")
    if not os.path.exists(path):
        raw = os.path.join(directory, name + "-raw.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", "48000", "-c", "1", path, "norm",
                        str(round(20 * math.log10(amplitude), 1)), "pad", "0", "0.3",
                        "repeat", str(repeats - 1)], check=True)
    seconds = float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True,
                                   text=True).stdout)
    return path, seconds / repeats
