#!/usr/bin/env bash
# scripts/run.sh (what `make run` starts the window with) on machines without a
# working display: with DISPLAY unset, and with a DISPLAY where no X server
# answers, the program must get a virtual display that answers; without
# XDG_RUNTIME_DIR it must get a private one that is gone afterwards, and a
# given one is kept. A stand-in program records what it was given.
#   run_script_test.sh <source-dir>
set -euo pipefail
src=${1:?source dir}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The stand-in: one X client (so Xvfb -terminate ends after it), then the facts.
cat >"$scratch/program" <<'STUB'
#!/usr/bin/env bash
report=$(dirname "$0")/report
{
  echo "display=${DISPLAY:-}"
  if timeout 5 xdpyinfo >/dev/null 2>&1; then echo "answers=yes"; else echo "answers=no"; fi
  echo "runtime=${XDG_RUNTIME_DIR:-}"
  [ -n "${XDG_RUNTIME_DIR:-}" ] && echo "runtime_mode=$(stat -c '%a %u' "$XDG_RUNTIME_DIR")"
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
  envs=(-u WAYLAND_DISPLAY -u DISPLAY -u XDG_RUNTIME_DIR)
  [ "$display" = - ] || envs+=(DISPLAY="$display")
  [ "$runtime" = - ] || envs+=(XDG_RUNTIME_DIR="$runtime")
  status=0
  out=$(env "${envs[@]}" timeout 60 bash "$src/scripts/run.sh" "$scratch/program" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { fail "$name: run.sh ended with $status: $out"; continue; }
  grep -qF -- "$says" <<<"$out" || fail "$name: run.sh did not say '$says': $out"
  [ -f "$scratch/report" ] || { fail "$name: the program did not run"; continue; }
  report=$(cat "$scratch/report")
  grep -qx 'answers=yes' <<<"$report" || fail "$name: no X server answered the program: $report"
  grep -qx "display=$silent" <<<"$report" && fail "$name: the program was left on the silent display"
  if [ "$runtime" = - ]; then
    dir=$(sed -n 's/^runtime=//p' <<<"$report")
    grep -qx "runtime_mode=700 $(id -u)" <<<"$report" || fail "$name: runtime dir not private: $report"
    [ -n "$dir" ] && [ ! -e "$dir" ] || fail "$name: the runtime dir '$dir' is left behind"
  else
    grep -qx "runtime=$runtime" <<<"$report" || fail "$name: the given XDG_RUNTIME_DIR was replaced: $report"
  fi
  # Xvfb ends with its last client.
  pid=$(sed -n 's/.*started Xvfb (pid \([0-9]*\)).*/\1/p' <<<"$out")
  if [ -n "$pid" ]; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      fail "$name: Xvfb $pid still runs after the program ended"
      kill "$pid" 2>/dev/null || true
    fi
  else
    fail "$name: run.sh named no Xvfb it started: $out"
  fi
done <<ROWS
no DISPLAY|-|-|No display found: started Xvfb
silent DISPLAY|$silent|-|DISPLAY=$silent is set, but no X server answers there
XDG_RUNTIME_DIR given|$silent|$given|No display found: started Xvfb
ROWS

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "run.sh gives the program a display that answers and a private runtime directory"
