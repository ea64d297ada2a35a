"""A reverberant echo path on a private PipeWire: the loudspeakers' monitor ("spk") reaches
the microphone's sink ("micsink") through PipeWire's filter-chain convolver, run as a client
process of its own, with a room's response: the direct path after the delay, reflections at
3 and 9 ms (the desk, a wall), then noise decaying by 60 dB over the room's RT60, as strong
as the direct path (the response the echo canceller's benchmark convolves its rooms with)."""

import math
import os
import random
import struct
import subprocess
import time
import wave

RATE = 48000

CONFIG = """context.properties = {{ log.level = 2 }}
context.spa-libs = {{
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}}
context.modules = [
  {{ name = libpipewire-module-protocol-native }}
  {{ name = libpipewire-module-client-node }}
  {{ name = libpipewire-module-adapter }}
  {{ name = libpipewire-module-filter-chain
    args = {{
      node.description = "room echo"
      media.name = "room echo"
      filter.graph = {{
        nodes = [ {{ type = builtin label = convolver name = room
                    config = {{ filename = "{response}" gain = {gain} }} }} ]
      }}
      audio.channels = 1
      audio.position = [ MONO ]
      capture.props = {{ node.name = "room.in" stream.capture.sink = true
                        target.object = "spk" node.passive = true }}
      playback.props = {{ node.name = "room.out" target.object = "micsink"
                         node.passive = true }}
    }}
  }}
]
"""


def room_response(delay_ms, rt60_s, seed=7):
    """The response at 48 kHz, its direct path (1.0) at delay_ms."""
    length = max(480, int(rt60_s * RATE))
    h = [0.0] * length
    h[0], h[150], h[420] = 1.0, 0.5, -0.3
    rng = random.Random(seed)
    tail_from = 5 * RATE // 1000
    tail = [0.0] * length
    for i in range(tail_from, length):
        tail[i] = rng.gauss(0, 1) * math.exp(-6.91 * i / RATE / rt60_s)
    norm = math.sqrt(sum(t * t for t in tail))
    for i in range(tail_from, length):
        h[i] += tail[i] / norm
    return [0.0] * (delay_ms * RATE // 1000) + h


class RoomPath:
    """The convolver between the loudspeakers and the microphone while it lives; `gain`
    scales the response (0.25: the echo about 6 dB below the loudspeakers' level).

    `quantum` holds the whole graph at that many frames a cycle while the room lives. At the
    256 that loopcap's 10 ms fragments give it, a private server (no real-time scheduling)
    on a loaded two-core machine dropped a cycle of the room's path now and then: the echo
    jumped 5.3 ms against the loudspeakers, a different room from then on, and the echo
    canceller lost the echo for a fifth of a second each time. At 512 it kept its cycles."""

    def __init__(self, server, delay_ms, rt60_s, gain=0.25, quantum=None):
        response = os.path.join(server.dir, f"room-{delay_ms}-{rt60_s}.wav")
        h = room_response(delay_ms, rt60_s)
        # Written at full scale (16 bits keep the tail's last 60 dB) and scaled back by the
        # convolver's gain.
        peak = max(abs(x) for x in h)
        with wave.open(response, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(b"".join(struct.pack("<h", round(x / peak * 32767)) for x in h))
        config = os.path.join(server.dir, "config", "pipewire", "room-echo.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(response=response, gain=gain * peak))
        self.server = server
        self.quantum = quantum
        if quantum:
            self.force_quantum(quantum)
        self.proc = server.spawn("pipewire", "-c", "room-echo.conf")
        deadline = time.monotonic() + 10
        while not all(port in (links := self.links()) for port in ("room.in", "room.out")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError(f"the room's filter chain was not linked: {links}")
            time.sleep(0.1)

    def links(self):
        return subprocess.run(["pw-link", "-l"], env=self.server.env, capture_output=True,
                              text=True).stdout

    def force_quantum(self, quantum):
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                        str(quantum)], env=self.server.env, capture_output=True, check=True)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        if self.quantum:
            self.force_quantum(0)
