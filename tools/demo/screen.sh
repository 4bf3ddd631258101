# Sourced by the screenshot scripts: a fresh Xvfb display of their own.
#   start_screen <who>   starts Xvfb on the first free display number from :90 on, sets
#                        `screen` to that number (use DISPLAY=:$screen) once it accepts clients
#   stop_screen          ends it (also when it never started)
screen=""
screen_pid=""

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
