#!/usr/bin/env bash
# Starts the Quorvel window: bash scripts/run.sh <path-to-quorvel>
# Without a display (no DISPLAY or WAYLAND_DISPLAY), or with a DISPLAY where no
# X server answers, it first starts a virtual X server, Xvfb, on a display
# number the server picks itself; that server ends when the window is closed,
# and with it anything that was tied to that display (a session bus that
# dbus-launch --autolaunch started, say). Without XDG_RUNTIME_DIR it gives the
# program a private one (mode 0700) for the run, as a desktop session would.
# The program itself names the session bus of that runtime directory when none
# is named, so that it never launches one of its own for the display.
set -euo pipefail

binary=${1:?usage: run.sh <path-to-quorvel>}
if [ ! -x "$binary" ]; then
  echo "run.sh: $binary is not an executable; build it first (make run does)." >&2
  exit 1
fi

cleanup=()
xvfbPid=
on_exit() {
  # Xvfb -terminate ends with its last client, but a client that outlives the
  # window (dbus-launch watches the display it was started for) would keep it:
  # end it here, which ends such clients too, and wait until it has.
  if [ -n "$xvfbPid" ]; then
    kill "$xvfbPid" 2>/dev/null || true
    wait "$xvfbPid" 2>/dev/null || true
  fi
  for path in "${cleanup[@]}"; do rm -rf "$path"; done
}
trap on_exit EXIT
# Ctrl+C or a kill ends the window and then the script, through the EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

# An X server answers within a few seconds or not at all.
x_server_answers() {
  if command -v xdpyinfo >/dev/null 2>&1; then
    timeout 5 xdpyinfo >/dev/null 2>&1
  else
    # Without xdpyinfo: a local display's socket must at least exist.
    local number=${DISPLAY#*:}
    number=${number%%.*}
    [[ "$DISPLAY" != :* ]] || [ -S "/tmp/.X11-unix/X$number" ]
  fi
}

if [ -n "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && ! x_server_answers; then
  echo "run.sh: DISPLAY=$DISPLAY is set, but no X server answers there; starting a virtual one instead."
  unset DISPLAY
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "run.sh: no display, and Xvfb is not installed (apt-get install xvfb)." >&2
    exit 1
  fi
  numberFile=$(mktemp)
  cleanup+=("$numberFile")
  # -displayfd: Xvfb takes the first free display number and writes it to fd 3
  # once it accepts clients. -terminate: it exits when its last client (our
  # window) goes away, so nothing is left running.
  Xvfb -displayfd 3 -terminate -nolisten tcp -screen 0 1280x1024x24 3>"$numberFile" >/dev/null 2>&1 &
  xvfbPid=$!
  for _ in $(seq 100); do
    [ -s "$numberFile" ] && break
    if ! kill -0 "$xvfbPid" 2>/dev/null; then
      echo "run.sh: Xvfb did not start." >&2
      exit 1
    fi
    sleep 0.1
  done
  number=$(tr -dc '0-9' <"$numberFile")
  if [ -z "$number" ]; then
    echo "run.sh: Xvfb gave no display number within 10 s." >&2
    kill "$xvfbPid" 2>/dev/null || true
    exit 1
  fi
  export DISPLAY=":$number"
  echo "No display found: started Xvfb (pid $xvfbPid) on DISPLAY=$DISPLAY."
  echo "The window is drawn on that virtual display, not on a screen: to see it, run 'make run'"
  echo "from a desktop session (or over ssh -X). Close it with Ctrl+C here."
fi

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  # mktemp -d creates it owner-only, as Qt requires of a runtime directory.
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-runtime.XXXXXX")
  export XDG_RUNTIME_DIR
  cleanup+=("$XDG_RUNTIME_DIR")
fi

# The EXIT trap cleans up whatever the window's own exit status is.
status=0
"$binary" || status=$?
exit "$status"
