"""Set-up shared by the Wine end-to-end tests.

start_wine() takes the project's prepared Wine prefix (scripts/wine-env.sh) into this
process's environment and starts a fresh, persistent wineserver: a running one keeps the
display and the sound server of its first program, so it must be started after DISPLAY
and PULSE_SERVER are set.
"""

import os
import subprocess

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
WINE_KEYS = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH")


def windows_path(path):
    """A Unix path as Wine's programs name it (Wine maps / to drive Z:)."""
    return "Z:" + path.replace("/", "\\")


def start_wine(more_setup="", more_keys=()):
    """more_setup: shell commands run after the prefix is ready (wine-env.sh sourced);
    more_keys: further variables they set that this process needs."""
    env_script = os.path.join(SCRIPTS, "wine-env.sh")
    out = subprocess.run(
        ["bash", "-c", f"source '{env_script}' && wine_prepare_prefix {more_setup} && env -0"],
        check=True,
        capture_output=True,
    ).stdout
    for entry in out.split(b"\0"):
        key, _, value = entry.decode().partition("=")
        if key in WINE_KEYS or key in more_keys:
            os.environ[key] = value
    subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], check=True)
    # Wine's service processes start with the first program and inherit its standard
    # handles; start them here, on /dev/null, so they never hold a test's pipes open.
    subprocess.run(["wine", "wineboot"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
