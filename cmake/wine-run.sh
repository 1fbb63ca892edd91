#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's private prefix.
# The prefix is created once, under a lock, so parallel test runs do not race on it.
set -eu
: "${WINEPREFIX:=${UPDATEMODULE_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.initialised" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.initialised" ]; then
            # The lock's descriptor must not be inherited by the wineserver it starts.
            wineboot -i >/dev/null 2>&1 9>&- || true
            # A crash must fail the test instead of waiting in Wine's debugger.
            wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 9>&- || true
            wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 9>&- || true
            wineserver -w 9>&- || true
            touch "$WINEPREFIX/.initialised"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@" 2> >(grep -v -e 'wine32 is missing' -e 'multiarch needs' -e 'dpkg --add-architecture' -e 'apt-get install wine32' >&2)
