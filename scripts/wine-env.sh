# Sourced by the scripts that run Windows programs under Wine: the
# environment, the loader, and a prefix made ready for programs that make
# windows with no display. Set WINEPREFIX first.

export WINEDEBUG=-all
# No .NET or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# With a locale that is not generated, Wine mangles names beyond ASCII.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

loader=/usr/lib/wine/wine64
[[ -x $loader ]] || loader=$(command -v wine64 || command -v wine)

# Starts a Wine server kept for the whole run, stopped whenever the run ends,
# so nothing of Wine outlives it.
wine_prefix_ready() {
    mkdir -p "$WINEPREFIX"
    wineserver -k 2>/dev/null || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
    wineserver -p
    # The first command sets the prefix up (10 to 15 s once) and starts Wine's
    # background services; started here, they do not hold a test runner's
    # pipes open later.
    "$loader" cmd /c exit >/dev/null 2>&1 || true
    # Without a display Wine refuses to create windows unless its null
    # graphics driver is chosen; the server is restarted for it to apply.
    "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p
    # The restart stopped the background services too: start them again here,
    # or the first program run later starts them and they hold its pipes open.
    "$loader" cmd /c exit >/dev/null 2>&1 || true
}
