#!/usr/bin/env bash
# Runs TQ Kelvane until its table shows a given number of units, for unattended demo runs:
#
#   tools/demo/stop-at-count.sh <units> <seconds> <program> [<argument>...]
#
# The program runs with TQ_KELVANE_LOG_COUNT set, so it prints "TQ Kelvane: device count N"
# on standard error whenever its count changes (its standard error passes through). Once it
# has printed <units>, it is asked to end (SIGTERM) and this script ends with 0. Only then:
# when <seconds> pass first (a hang guard, not a measure), it is stopped all the same and this
# script ends with 124, as timeout(1) does; when the program ends by itself first, this script
# ends with the program's exit status, or 1 where that was 0. Either way it says why on
# standard error, with the count the table showed last.
set -uo pipefail
units=${1:?usage: stop-at-count.sh <units> <seconds> <program> [<argument>...]}
limit=${2:?usage: stop-at-count.sh <units> <seconds> <program> [<argument>...]}
shift 2
[[ $units =~ ^[0-9]+$ && $limit =~ ^[0-9]+$ ]] || { echo "stop-at-count: bad arguments" >&2; exit 2; }

work=$(mktemp -d /tmp/tqdemo-count-XXXXXX) || exit 1
mkfifo -m 600 "$work/stderr" || { rm -rf "$work"; exit 1; }
TQ_KELVANE_LOG_COUNT=1 "$@" 2>"$work/stderr" &
pid=$!
exec 3<"$work/stderr"
rm -rf "$work"
trap 'kill -TERM "$pid" 2>/dev/null' INT TERM HUP

deadline=$((SECONDS + limit))
reason=""
partial=""
shown=0
while :; do
  if IFS= read -r -t 1 line <&3; then
    line="$partial$line"
    partial=""
    printf '%s\n' "$line" >&2
    [[ $line =~ ^TQ\ Kelvane:\ device\ count\ ([0-9]+)$ ]] && shown=${BASH_REMATCH[1]}
    if [ -z "$reason" ] && [ "$line" = "TQ Kelvane: device count $units" ]; then
      reason=count
      kill -TERM "$pid" 2>/dev/null
    fi
  elif [ $? -gt 128 ]; then
    partial="$partial$line" # a line not finished within the second
  else
    [ -z "$partial$line" ] || printf '%s\n' "$partial$line" >&2
    break # the program closed its standard error: it has ended
  fi
  if [ -z "$reason" ] && [ "$SECONDS" -ge "$deadline" ]; then
    reason=time
    kill -TERM "$pid" 2>/dev/null
  fi
done
wait "$pid"
status=$?
case "$reason" in
  count) exit 0 ;;
  time)
    echo "stop-at-count: the table showed $shown units, not $units, when the $limit s ran out; the program was stopped" >&2
    exit 124
    ;;
esac
echo "stop-at-count: the program ended (exit status $status) before its table showed $units units (it showed $shown)" >&2
[ "$status" != 0 ] || status=1
exit "$status"
