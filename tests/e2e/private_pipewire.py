"""A private PipeWire for end-to-end runs: pipewire, wireplumber and pipewire-pulse with their
own runtime, configuration and state directories and a session bus of their own, started and
stopped (or killed) by the test, never the desktop's own server. Clients reach it through
pipewire-pulse, as loopcap does on a PipeWire desktop.

The sinks are declared in PipeWire's own configuration, so they are there again after a
restart: "spk" (the default sink), "spk2" and the mono "micsink", whose monitor is the
default source.
"""

import os
import signal
import subprocess
import time

from private_pulse import PrivatePulse

SINKS = """context.objects = [
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "spk"
      media.class = "Audio/Sink" audio.rate = 48000 audio.channels = 2
      audio.position = [ FL FR ] priority.session = 2000 } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "spk2"
      media.class = "Audio/Sink" audio.rate = 48000 audio.channels = 2
      audio.position = [ FL FR ] priority.session = 1000 } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = "micsink"
      media.class = "Audio/Sink" audio.rate = 48000 audio.channels = 1
      audio.position = [ MONO ] priority.session = 500 } }
]
"""


class PrivatePipeWire(PrivatePulse):
    """The same interface as PrivatePulse; `proc` is pipewire-pulse, the process that
    answers the clients."""

    def __init__(self, directory):
        super().__init__(directory)
        os.chmod(directory, 0o700)
        config = os.path.join(directory, "config", "pipewire", "pipewire.conf.d")
        os.makedirs(config, exist_ok=True)
        os.makedirs(os.path.join(directory, "state"), exist_ok=True)
        with open(os.path.join(config, "test-sinks.conf"), "w") as f:
            f.write(SINKS)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=directory, PIPEWIRE_RUNTIME_DIR=directory,
                        XDG_CONFIG_HOME=os.path.join(directory, "config"),
                        XDG_STATE_HOME=os.path.join(directory, "state"),
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={directory}/bus",
                        PULSE_SERVER=f"unix:{directory}/pulse/native")
        self.env.pop("DISPLAY", None)
        self.bus = None
        self.daemons = []

    def spawn(self, *command):
        """Starts a process on this server, its output in the server's directory."""
        with open(os.path.join(self.dir, os.path.basename(command[0]) + ".log"), "ab") as log:
            return subprocess.Popen(list(command), env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, start_new_session=True)

    def start(self, extra=""):
        if self.bus is None:
            self.bus = self.spawn("dbus-daemon", "--session", "--nofork",
                                   f"--address=unix:path={self.dir}/bus")
            deadline = time.monotonic() + 10
            while not os.path.exists(os.path.join(self.dir, "bus")):
                if time.monotonic() > deadline:
                    raise RuntimeError("the session bus did not start")
                time.sleep(0.02)
        # A killed PipeWire leaves its socket behind. Waited for as it was, the socket let
        # wireplumber start before the new daemon listened: it gave up ("Failed to connect
        # to PipeWire"), nothing linked a record stream any more, and every client's
        # recording (loopcap's and parec's alike) went unanswered until the next restart.
        socket = os.path.join(self.dir, "pipewire-0")
        for leftover in (socket, socket + ".lock"):
            if os.path.exists(leftover):
                os.remove(leftover)
        pipewire = self.spawn("pipewire")
        deadline = time.monotonic() + 10
        while not os.path.exists(socket):
            if time.monotonic() > deadline:
                raise RuntimeError(f"PipeWire did not start; see {self.dir}/pipewire.log")
            time.sleep(0.02)
        wireplumber = self.spawn("wireplumber")
        self.daemons = [pipewire, wireplumber]
        self.proc = self.spawn("pipewire-pulse")
        self.daemons.append(self.proc)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if wireplumber.poll() is not None:
                raise RuntimeError(f"wireplumber ended; see {self.dir}/wireplumber.log")
            info = subprocess.run(["pactl", "info"], env=self.env, capture_output=True, text=True)
            sources = subprocess.run(["pactl", "list", "short", "sources"], env=self.env,
                                     capture_output=True, text=True)
            clients = subprocess.run(["pw-cli", "ls", "Client"], env=self.env,
                                     capture_output=True, text=True)
            if (info.returncode == 0 and "micsink.monitor" in sources.stdout
                    and "WirePlumber" in clients.stdout):
                subprocess.run(["pactl", "set-default-sink", "spk"], env=self.env,
                               capture_output=True)
                subprocess.run(["pactl", "set-default-source", "micsink.monitor"],
                               env=self.env, capture_output=True)
                return
            time.sleep(0.05)
        raise RuntimeError(f"PipeWire's sinks did not appear; see {self.dir}/*.log")

    def state(self):
        names = ("pipewire", "wireplumber", "pipewire-pulse")
        # After a stop or a kill no daemon runs, but each one's log still tells why.
        daemons = self.daemons + [None] * (len(names) - len(self.daemons))
        return self.state_of([(name, daemon, f"{name}.log")
                              for name, daemon in zip(names, daemons)])

    def _end(self, sig):
        self.stop_players()
        for daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.send_signal(sig)
        for daemon in self.daemons:
            try:
                daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        self.daemons = []
        self.proc = None

    def kill(self):
        """Ends the daemons at once, as a crash would; the session bus stays."""
        self._end(signal.SIGKILL)

    def stop(self):
        self._end(signal.SIGTERM)
        if self.bus is not None:
            self.bus.terminate()
            self.bus.wait(timeout=10)
            self.bus = None
