#!/usr/bin/env bash
# scripts/run.sh (what `make run` starts the window with) on machines without a
# working display: with DISPLAY unset, and with a DISPLAY where no X server
# answers, the program must get a virtual display that answers; without
# XDG_RUNTIME_DIR it must get a private one that is gone afterwards, and a
# given one is kept. A stand-in program records what it was given. Once the
# window has closed, nothing run.sh started runs: not the Xvfb, not a session
# bus that a client of that display launched (dbus-launch --autolaunch, which
# the stand-in starts as libdbus would), and the real program, started on that
# display with no session bus named, launches none of its own.
#   run_script_test.sh <source-dir> <quorvel>
set -euo pipefail
src=${1:?source dir} quorvel=${2:?the quorvel program}
. "$(dirname "$0")/checks.sh" run

# Every process this test starts inherits RUN_TEST_MARK, unique to this run,
# also one that leaves its parent (a daemon that dbus-launch starts): only
# those are counted, never another program that shares the machine and, by
# chance, a display number that was once this test's.
mark="RUN_TEST_MARK=$scratch"
# The processes whose environment holds this DISPLAY and this run's mark,
# other than the ones named and this look-up itself (its shell, its parent,
# its pipes): the clients of that display that this test started.
cat >"$scratch/display-clients" <<'LIST'
#!/usr/bin/env bash
display=$1; shift
self=$$ parent=$PPID
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  case " $* $self $parent " in *" $pid "*) continue ;; esac
  read -r _ _ _ ppid _ <"$dir/stat" 2>/dev/null || continue
  [ "$ppid" = "$self" ] && continue
  grep -qzxF "RUN_TEST_MARK=$RUN_TEST_MARK" "$dir/environ" 2>/dev/null \
    && grep -qzxF "DISPLAY=$display" "$dir/environ" 2>/dev/null && echo "$pid"
done
exit 0
LIST
chmod +x "$scratch/display-clients"

# The stand-in: X clients that record the facts, the real program for a
# moment with no session bus named, and then what a desktop session can leave
# behind: a session bus that libdbus's autolaunch started for the display
# (dbus-launch, which stays connected to it, so Xvfb -terminate alone never
# ends). A client that watches the root window holds the display meanwhile,
# since Xvfb -terminate ends with its last client. What the stand-in needs
# comes through run.sh in its environment.
command -v dbus-launch >/dev/null 2>&1 || { echo "FAIL: dbus-launch is missing (scripts/install-deps.sh installs dbus-x11)" >&2; exit 1; }
[ -s /etc/machine-id ] || { echo "FAIL: no /etc/machine-id for dbus-launch --autolaunch" >&2; exit 1; }
export STANDIN_QUORVEL=$quorvel STANDIN_CLIENTS=$scratch/display-clients
cat >"$scratch/program" <<'STUB'
#!/usr/bin/env bash
here=$(dirname "$0")
report=$here/report
{
  # The holder prints the root window's properties once it is connected.
  xprop -root -spy >"$here/holder.out" 2>&1 &
  holder=$!
  for _ in $(seq 100); do [ -s "$here/holder.out" ] && break; sleep 0.05; done
  echo "display=${DISPLAY:-}"
  if timeout 5 xdpyinfo >/dev/null 2>&1; then echo "answers=yes"; else echo "answers=no"; fi
  echo "runtime=${XDG_RUNTIME_DIR:-}"
  [ -n "${XDG_RUNTIME_DIR:-}" ] && echo "runtime_mode=$(stat -c '%a %u' "$XDG_RUNTIME_DIR")"
  # The window's program, ended after a few seconds, by which time Qt has
  # asked for its session bus; what it started on the display is still there.
  env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM timeout 4 "$STANDIN_QUORVEL" >/dev/null 2>&1
  echo "program_status=$?"
  left=
  for pid in $("$STANDIN_CLIENTS" "$DISPLAY" $$ "$holder"); do
    left+="$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null); "
  done
  echo "program_left=$left"
  bus=$(dbus-launch --autolaunch="$(cat /etc/machine-id)" --sh-syntax --close-stderr)
  echo "bus_pid=$(sed -n 's/^DBUS_SESSION_BUS_PID=\([0-9]*\).*/\1/p' <<<"$bus")"
  echo "launched=$("$STANDIN_CLIENTS" "$DISPLAY" $$ "$holder" | tr '\n' ' ')"
  kill "$holder"
  wait "$holder" 2>/dev/null
} >"$report"
exit 0
STUB
chmod +x "$scratch/program"

# A display number with no server behind it.
silent=
for n in $(seq 917 999); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { silent=":$n"; break; }
done
[ -n "$silent" ] || { echo "FAIL: no unused display number" >&2; exit 1; }

given="$scratch/given-runtime"
mkdir -m 0700 "$given"
# name | DISPLAY ("-" unset) | XDG_RUNTIME_DIR ("-" unset) | what run.sh must say
while IFS='|' read -r name display runtime says; do
  rm -f "$scratch/report"
  envs=(-u WAYLAND_DISPLAY -u DISPLAY -u XDG_RUNTIME_DIR "$mark")
  [ "$display" = - ] || envs+=(DISPLAY="$display")
  [ "$runtime" = - ] || envs+=(XDG_RUNTIME_DIR="$runtime")
  status=0
  out=$(env "${envs[@]}" timeout 60 bash "$src/scripts/run.sh" "$scratch/program" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { fail "$name: run.sh ended with $status: $out"; continue; }
  grep -qF -- "$says" <<<"$out" || fail "$name: run.sh did not say '$says': $out"
  [ -f "$scratch/report" ] || { fail "$name: the program did not run"; continue; }
  report=$(cat "$scratch/report")
  [ -z "${RUN_TEST_VERBOSE:-}" ] || echo "report of $name: $report" >&2
  grep -qx 'answers=yes' <<<"$report" || fail "$name: no X server answered the program: $report"
  grep -qx "display=$silent" <<<"$report" && fail "$name: the program was left on the silent display"
  if [ "$runtime" = - ]; then
    dir=$(sed -n 's/^runtime=//p' <<<"$report")
    grep -qx "runtime_mode=700 $(id -u)" <<<"$report" || fail "$name: runtime dir not private: $report"
    [ -n "$dir" ] && [ ! -e "$dir" ] || fail "$name: the runtime dir '$dir' is left behind"
  else
    grep -qx "runtime=$runtime" <<<"$report" || fail "$name: the given XDG_RUNTIME_DIR was replaced: $report"
  fi
  # The real program ran until it was ended, and started nothing on the
  # display that outlived it.
  grep -qx 'program_status=124' <<<"$report" || fail "$name: the window's program did not run: $report"
  left=$(sed -n 's/^program_left=//p' <<<"$report")
  [ -z "${left// /}" ] || fail "$name: the window's program left processes on its display: $left"
  # Nothing run.sh started outlives it: Xvfb, and what was tied to its display.
  pid=$(sed -n 's/.*started Xvfb (pid \([0-9]*\)).*/\1/p' <<<"$out")
  [ -n "$pid" ] || fail "$name: run.sh named no Xvfb it started: $out"
  started=("$pid")
  launched=$(sed -n 's/^launched=//p;s/^bus_pid=//p' <<<"$report" | tr '\n' ' ')
  [ -n "${launched// /}" ] || fail "$name: the stand-in's session bus did not start: $report"
  read -r -a more <<<"$launched"
  started+=("${more[@]}")
  for p in "${started[@]}"; do
    [ -n "$p" ] || continue
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then
      fail "$name: $(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null) (pid $p) still runs after the window closed"
      kill "$p" 2>/dev/null || true
    fi
  done
done <<ROWS
no DISPLAY|-|-|No display found: started Xvfb
silent DISPLAY|$silent|-|DISPLAY=$silent is set, but no X server answers there
XDG_RUNTIME_DIR given|$silent|$given|No display found: started Xvfb
ROWS

checks_done "run.sh gives the program a display that answers and a private runtime directory"
