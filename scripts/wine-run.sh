#!/usr/bin/env bash
# Runs a Windows program under the project's Wine prefix: wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
wine_prepare_prefix
exec wine "$@"
