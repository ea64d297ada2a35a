# Sourced by the scripts that run the Windows programs under Wine. Keeps one private,
# prepared Wine prefix outside the repository so that only the first run pays for it.
: "${PROJECT_CACHE:=${XDG_CACHE_HOME:-$HOME/.cache}/desktop-capture-tools}"
export WINEPREFIX="${WINEPREFIX:-$PROJECT_CACHE/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# Prepares the prefix once: a virtual desktop, without which WH_MOUSE_LL hooks get no X input.
wine_prepare_prefix() {
  if [ ! -f "$WINEPREFIX/.desktop-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.desktop-ready"
  fi
}

# A new wineserver for this environment: a running one keeps the display and sound server
# of its first program. Wine's service processes start here with /dev/null as their
# standard handles, so they never hold a caller's pipes open.
wine_fresh_server() {
  wineserver -k 2>/dev/null || true
  wineserver -w
  wine wineboot </dev/null >/dev/null 2>&1
}
