#!/usr/bin/env bash
# The bash completion of quorvel-relay, loaded into bash with bash-completion
# as a user's shell loads it, asked as the Tab key asks:
#   bash_completion_test.sh <completion file> <quorvel-relay>
set -uo pipefail
completion=$(realpath "${1:?completion file}") relay=$(realpath "${2:?quorvel-relay}")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-completion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "FAIL: bash-completion is not installed ($framework)" >&2; exit 1; }
# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1090
source "$completion"
complete -p quorvel-relay >/dev/null 2>&1 || { echo "FAIL: no completion for quorvel-relay" >&2; exit 1; }

# What Tab offers at the end of this command line, one word per line, sorted.
offered() {
  COMP_LINE="$1"
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  # compopt only works under a real Tab press; its complaint is not the test's.
  _quorvel_relay quorvel-relay "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

check() {
  local line=$1 expected=$2 got
  got=$(offered "$line" | paste -sd ' ')
  [ "$got" = "$expected" ] || fail "'$line<Tab>' offers '$got', not '$expected'"
}

cd "$scratch" || exit 1
touch relay.log relay.conf secrets.auth
mkdir logs

check "quorvel-relay --li" "--listen"
check "quorvel-relay --proxy p:1 --to h:22 --st" "--stdio"
check "quorvel-relay --proxy-a" "--proxy-auth --proxy-auth-file"
check "quorvel-relay --al" "--allow-any-user"
check "quorvel-relay --ra" "--raw"
check "quorvel-relay -V" "-V"
check "quorvel-relay --log rel" "relay.conf relay.log"
check "quorvel-relay --log=rel" "relay.conf relay.log"
check "quorvel-relay --proxy-auth-file sec" "secrets.auth"
check "quorvel-relay --log lo" "logs"
# Values of the user's own: nothing offered, not even file names.
check "quorvel-relay --proxy " ""
check "quorvel-relay --to rel" ""
check "quorvel-relay --listen " ""
check "quorvel-relay --connect-timeout=" ""

# Every option the program's help names is offered.
all=$(offered "quorvel-relay -")
options=$("$relay" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[ ,]*//' | sort -u)
[ -n "$options" ] || fail "no options in $relay --help"
for option in $options; do
  grep -qxF -- "$option" <<<"$all" || fail "the help names $option, the completion does not offer it"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the completion offers every option and file names after --log and --proxy-auth-file"
