# Shell functions for driving the launcher's window on an X display with xdotool
# and ImageMagick; sourced by demo-walkthrough.sh and the window tests.
# launcher_window_origin sets origin_x and origin_y, which click and
# colour_centre count from.

# Waits up to $2 tenths of a second for the window titled $1 of process $3
# (any process when absent); prints its id.
wait_for_window() {
  local name=$1 tenths=$2 id="" owner=()
  [ -n "${3:-}" ] && owner=(--all --pid "$3")   # both conditions: xdotool matches any by default
  for ((i = 0; i < tenths; i++)); do
    id=$(xdotool search "${owner[@]}" --name "^$name\$" 2>/dev/null | head -n 1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# The window $1 appears at the system's default place and is centred right
# after: waits until it sits centred on the screen (or takes where it is after
# 10 s) and sets origin_x and origin_y to its upper left corner.
launcher_window_origin() {
  local root_geometry geometry centre_x centre_y
  root_geometry=$(xwininfo -root)
  centre_x=$(( $(sed -n 's/.*Width: *//p' <<<"$root_geometry") / 2 - 320 ))
  centre_y=$(( $(sed -n 's/.*Height: *//p' <<<"$root_geometry") / 2 - 240 ))
  for ((i = 0; i < 100; i++)); do
    geometry=$(xwininfo -id "$1")
    origin_x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$geometry")
    origin_y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$geometry")
    [ "$origin_x" = "$centre_x" ] && [ "$origin_y" = "$centre_y" ] && break
    sleep 0.1
  done
}

# Clicks at a point given in the launcher window's own coordinates.
click() {
  xdotool mousemove $((origin_x + $1)) $((origin_y + $2))
  sleep 0.3
  xdotool click 1
  sleep 0.5
}

# Prints the centre "x y" of the pixels of colour $2 (hex, like 177578) in
# image $1, counted in the launcher window's coordinates; with $3 as
# "WxH+X+Y", only that part of the window is searched.
colour_centre() {
  local area=${3:-640x480+0+0} size offset
  size=${area%%+*} offset=${area#*+}
  convert "$1" -crop "$size+$((origin_x + ${offset%%+*}))+$((origin_y + ${offset#*+}))" +repage txt:- |
    awk -v c="#$2" -v dx="${offset%%+*}" -v dy="${offset#*+}" \
        'toupper($3) == toupper(c) { split($1, p, /[,:]/); x += p[1]; y += p[2]; n++ }
         END { if (n) printf "%d %d\n", x / n + dx, y / n + dy; else exit 1 }'
}

# Waits up to $3 seconds until a screenshot (saved as $2) shows colour $1 in
# the launcher window (in area $4, as colour_centre takes it); prints where.
wait_for_colour() {
  local colour=$1 image=$2 deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    import -window root "$image"
    colour_centre "$image" "$colour" "${4:-}" && return 0
    sleep 0.3
  done
  return 1
}

# The frame of a window test: a work folder ($work) that goes at the exit
# (KEEP_WORK=1 keeps it), the launcher ($launcher_pid) and the server ($server)
# it started killed then, and check counting $failures.
window_test_begin() {   # window_test_begin NAME
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-$1-XXXXXX")
  server="" launcher_pid="" failures=0
  trap window_test_end EXIT
}
window_test_end() {
  [ -n "$launcher_pid" ] && kill -9 "$launcher_pid" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ -n "${KEEP_WORK:-}" ] && echo "work kept in $work" || rm -rf "$work"
}
# check DESCRIPTION COMMAND...: runs the command, says ok or FAILED; a test that
# defines screen_at_failure gets it called at each failure.
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"; failures=$((failures + 1))
    if declare -F screen_at_failure >/dev/null; then screen_at_failure; fi
  fi
}
