# Sourced by the screenshot scripts: a fresh Xvfb display of their own, and the demo shown on it.
#   start_screen <who>   starts Xvfb on the first free display number from :90 on, sets
#                        `screen` to that number (use DISPLAY=:$screen) once it accepts clients
#   stop_screen          ends it (also when it never started)
#   start_demo <log> <command...>
#                        runs the command in the background, its output in <log>; `demo` is its pid
#   await_demo_line <who> <pattern> <what>
#                        waits (60 s at most) until <log> has a line matching <pattern>; when the
#                        demo ends first or the time runs out, shows the log and fails with
#                        "<who>: <what>"
#   stop_demo            ends the demo (SIGTERM: it tears its namespaces down) and waits for it
screen=""
screen_pid=""
demo=""
demo_log=""

start_screen()
{
  local who=$1 n
  command -v Xvfb >/dev/null || { echo "$who: Xvfb is missing (apt-get install xvfb)" >&2; return 1; }
  command -v import >/dev/null || { echo "$who: import is missing (apt-get install imagemagick)" >&2; return 1; }
  for n in $(seq 90 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
  Xvfb :$n -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
  screen_pid=$!
  screen=$n
  for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && return 0; sleep 0.1; done
  echo "$who: Xvfb did not start on :$n" >&2
  return 1
}

stop_screen()
{
  [ -n "$screen_pid" ] || return 0
  kill "$screen_pid" 2>/dev/null
  wait "$screen_pid" 2>/dev/null
  screen_pid=""
}

start_demo()
{
  demo_log=$1
  shift
  "$@" >"$demo_log" 2>&1 &
  demo=$!
}

await_demo_line()
{
  local who=$1 pattern=$2 what=$3
  for _ in $(seq 1 600); do
    grep -q "$pattern" "$demo_log" && return 0
    kill -0 "$demo" 2>/dev/null || { cat "$demo_log" >&2; echo "$who: the demo ended early" >&2; return 1; }
    sleep 0.1
  done
  grep -q "$pattern" "$demo_log" && return 0
  cat "$demo_log" >&2
  echo "$who: $what" >&2
  return 1
}

stop_demo()
{
  [ -n "$demo" ] || return 0
  kill -TERM "$demo" 2>/dev/null
  wait "$demo" 2>/dev/null
  demo=""
}
