# Sourced by the script tests after their arguments are read:
#   . "$(dirname "$0")/checks.sh" NAME
# gives a scratch folder ($scratch, named after NAME, removed on exit),
# fail() that counts a failed check and goes on, and checks_done() that ends
# with status 1 if any check failed, else prints its argument.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-$1.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
checks_done() {
    [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
    echo "$1"
}
