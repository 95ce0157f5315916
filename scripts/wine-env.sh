# Sourced by the Windows scripts: the environment that Wine runs the programs
# in. A Wine prefix of the project's own (made on first use), no debugging
# chatter, no offer to install Mono or Gecko, Mesa's software OpenGL.
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export LIBGL_ALWAYS_SOFTWARE=1
mkdir -p "$(dirname "$WINEPREFIX")"
