"""A private PulseAudio server for end-to-end runs: its own runtime directory and socket,
started and stopped (or killed) by the test, never the desktop's own server.

The sinks and sources are those of scripts/private-pulse.pa, which the scripts use too.
"""

import os
import signal
import subprocess
import time

CONFIG_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "scripts", "private-pulse.pa")


class PrivatePulse:
    def __init__(self, directory, rate=48000):
        self.dir = directory
        self.rate = rate  # the sinks' (and so their monitors') rate
        os.makedirs(directory, exist_ok=True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=directory,
                        PULSE_SERVER=f"unix:{directory}/pulse.sock")
        self.proc = None
        self.players = []

    def start(self, extra=""):
        config = os.path.join(self.dir, "test.pa")
        with open(CONFIG_TEMPLATE) as template, open(config, "w") as f:
            f.write(template.read().replace("@DIR@", self.dir)
                    .replace("rate=48000", f"rate={self.rate}") + extra)
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", f"--file={config}", "--daemonize=no", "--exit-idle-time=-1",
             "--system=false", f"--log-target=file:{self.dir}/pulse.log"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(f"PulseAudio did not start; see {self.dir}/pulse.log")

    def kill(self):
        """Ends the server at once, as a crash would."""
        self.stop_players()
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def stop(self):
        self.stop_players()
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None

    def pactl(self, *args):
        done = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            # The server's directory goes with the test run, so what pactl and the server
            # said is kept in the failure itself.
            said = done.stderr.strip() or f"exit status {done.returncode}"
            raise RuntimeError(f"pactl {' '.join(args)}: {said}; {self.state()}")
        return done.stdout

    def state(self):
        """Whether the server still runs, and the end of its log."""
        return self.state_of([("pulseaudio", self.proc, "pulse.log")])

    def state_of(self, daemons):
        parts = []
        for name, proc, log in daemons:
            if proc is None:
                status = "not running"
            elif proc.poll() is None:
                status = "running"
            else:
                status = f"ended with {proc.returncode}"
            path = os.path.join(self.dir, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-5:]
                if tail:
                    status += ", its log ending: " + " | ".join(tail)
            parts.append(f"{name} {status}")
        return "; ".join(parts)

    def set_module_volume(self, module, volume):
        """Sets the volume of the sink input a module (module-loopback) owns."""
        sink_input = None
        for line in self.pactl("list", "sink-inputs").splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                sink_input = line.split("#")[1]
            elif line == f"Owner Module: {module}":
                self.pactl("set-sink-input-volume", sink_input, volume)
                return
        raise RuntimeError(f"no sink input of module {module}")

    def pactl_quiet(self, *args):
        """pactl for cleanups: what is already gone is no failure."""
        subprocess.run(["pactl", *args], env=self.env, capture_output=True)

    def play(self, sink, wav):
        """Plays wav on sink over and over until stop_players()."""
        player = subprocess.Popen(
            ["bash", "-c", f"while true; do paplay -d {sink} '{wav}' || sleep 0.2; done"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.players.append(player)
        return player

    def stop_player(self, player):
        try:
            os.killpg(player.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        player.wait()
        self.players.remove(player)

    def stop_players(self):
        for player in list(self.players):
            self.stop_player(player)
