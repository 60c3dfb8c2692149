# Sourced by the bench scripts that measure one build, with the build folder
# (empty for build/) and a file the benchmark kit must have:
#   . "$(dirname "$0")/kit-paths.sh" "${1:-}" run.sh
# Sets top (the project), build, kit (BENCH_KIT, or the kit beside the
# project) and relay, and stops with a message where the relay is not built
# or the kit is not there.
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
kit=${BENCH_KIT:-$top/../shared/bench}
relay=$build/src/cli/quorvel-relay
[ -x "$relay" ] || { echo "$(basename "$0"): build first (make build)" >&2; exit 1; }
[ -f "$kit/$2" ] || { echo "$(basename "$0"): benchmark kit not found at $kit (set BENCH_KIT)" >&2; exit 1; }
