#!/usr/bin/env bash
# The floor beside the builds: bench/compare.sh with four more slots, the
# one-thread reference relay of bench/floor_relay.cpp (built as floor-relay):
#   floor-log     read, send, then the chunk's entry in one pwritev, in line
#   floor-nolog   read and send only
#   splice-log    splice into a pipe, tee for the log, splice out and into the file
#   splice-nolog  splice into a pipe and out again
# Its relay CPU per GiB is what the kernel's copies cost here with nothing
# around them; compare the builds' rows with it.
#
#   bench/floor.sh BUILD_DIR NAME=path/to/quorvel-relay [NAME=...]
#
# Every setting of bench/compare.sh and the kit passes through (ROUNDS,
# WORKLOADS, MODES, PEERS, OUT, ...); the floor's slots follow the peers.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/floor.sh BUILD_DIR NAME=quorvel-relay [NAME=...]" >&2; exit 2; }
floor=$(cd "$1" && pwd)/bench/floor-relay
shift
[ -x "$floor" ] || { echo "floor.sh: $floor is missing (cmake --build BUILD_DIR --target floor-relay)" >&2; exit 1; }
to="--proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\""
slots=()
for slot in floor-log floor-nolog splice-log splice-nolog; do
  cmd="exec '$floor' --listen \"\$LISTEN_PORT\" $to"
  case $slot in *-log) cmd+=" --log \"\$LOG_FILE\"" ;; esac
  case $slot in splice-*) cmd+=" --splice" ;; esac
  var=${slot//-/_}
  export "PRODUCT_CMD_$var=$cmd" "PRODUCT_PREAMBLE_$var=none"
  slots+=("product-$slot")
done
EXTRA_RELAYS="${EXTRA_RELAYS:-} ${slots[*]}" exec bash "$(dirname "$0")/compare.sh" "$@"
