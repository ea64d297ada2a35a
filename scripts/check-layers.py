#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers, bottom up, are the folders below; a file may include its own folder and any
lower one (README, "Layers"). Adapters and entry points (platform/) are on top.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
LAYERS = {
    "loopcap": ["ports", "diag", "output", "capture", "aec", "session", "app", "platform"],
    "pointer-relay": ["ports", "core", "platform"],
}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
faults = 0
checked = 0
for program, layers in LAYERS.items():
    for path in sorted((root / program).rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        checked += 1
        folder = path.relative_to(root / program).parts[0]
        if folder not in layers:
            print(f"{path.relative_to(root)}: folder {folder}/ is in no layer")
            faults += 1
            continue
        own = layers.index(folder)
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = include.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = match.group(1).split("/")[0]
            if target in layers and layers.index(target) > own:
                print(f"{path.relative_to(root)}:{number}: {folder}/ includes {match.group(1)}")
                faults += 1
print(f"check-layers: {checked} files, {faults} upward includes")
sys.exit(1 if faults else 0)
