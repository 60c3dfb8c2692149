#!/usr/bin/env bash
# Several builds of quorvel-relay side by side in one interleaved run of the
# benchmark kit (../shared/bench beside the project, or BENCH_KIT):
#
#   bench/compare.sh NAME=path/to/quorvel-relay [NAME=...]
#
# Every build runs in every mode of MODES ["log nolog"]:
#   log       --listen with --log (the kit's LOG_FILE)
#   nolog     --listen without a log
#   stdio     --stdio behind the kit's stdio_listen.py (ssh ProxyCommand style)
#   stdiolog  --stdio with --log
# as the product slot product-NAME-MODE (MODES_NAME, with '-' in NAME written
# '_', gives one build modes of its own); PEERS ["proxy-only proxytunnel", and
# proxytunnel-stdio when a stdio mode is measured] run in the same rounds,
# then EXTRA_RELAYS (slots whose PRODUCT_CMD_* the caller has set).
# Every other setting of the kit passes through the environment (ROUNDS,
# WORKLOADS, DL_BYTES, UL_BYTES, OUT, ...). Compare rows of one run only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kit=${BENCH_KIT:-$top/../shared/bench}
[ -f "$kit/run.sh" ] || { echo "compare.sh: benchmark kit not found at $kit (set BENCH_KIT)" >&2; exit 1; }
[ $# -gt 0 ] || { echo "usage: bench/compare.sh NAME=quorvel-relay [NAME=...]" >&2; exit 2; }
MODES=${MODES:-"log nolog"}
peers=${PEERS:-"proxy-only proxytunnel"}
case " $MODES $(env | sed -n 's/^MODES_[A-Za-z0-9_]*=//p' | tr '\n' ' ') " in *" stdio"*) [ -n "${PEERS:-}" ] || peers="$peers proxytunnel-stdio" ;; esac
slots=()
for build in "$@"; do
  name=${build%%=*} relay=${build#*=}
  [ "$name" != "$build" ] && [ -x "$relay" ] || { echo "compare.sh: not NAME=executable: $build" >&2; exit 2; }
  relay=$(cd "$(dirname "$relay")" && pwd)/$(basename "$relay")
  modes_var=MODES_${name//-/_}
  for mode in ${!modes_var:-$MODES}; do
    to="--proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\""
    case $mode in
      log) cmd="exec '$relay' --listen \"\$LISTEN_PORT\" $to --log \"\$LOG_FILE\"" ;;
      nolog) cmd="exec '$relay' --listen \"\$LISTEN_PORT\" $to" ;;
      stdio) cmd="exec python3 \"\$KIT/stdio_listen.py\" \"\$LISTEN_PORT\" '$relay' --stdio $to" ;;
      stdiolog) cmd="exec python3 \"\$KIT/stdio_listen.py\" \"\$LISTEN_PORT\" '$relay' --stdio $to --log \"\$LOG_FILE\"" ;;
      *) echo "compare.sh: unknown mode $mode" >&2; exit 2 ;;
    esac
    slot=$name-$mode var=${name//-/_}_$mode
    export "PRODUCT_CMD_$var=$cmd"
    case $mode in stdio*) export "PRODUCT_PREAMBLE_$var=none" ;; esac
    slots+=("product-$slot")
  done
done
export RELAYS="$peers ${EXTRA_RELAYS:-} ${slots[*]}"
exec bash "$kit/run.sh"
