#!/usr/bin/env bash
# Checks built Windows programs with objdump: each imports only DLLs that every
# Windows system has (nothing of the C++ runtime, zlib or GLFW may be missing on
# a user's machine), and each has the expected subsystem (a windowed program
# opens no console).
# Usage: check_program_files.sh OBJDUMP gui|console:PROGRAM...
set -uo pipefail
objdump=$1; shift
allowed=" advapi32.dll bcrypt.dll comdlg32.dll crypt32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll opengl32.dll shell32.dll user32.dll version.dll winhttp.dll winmm.dll ws2_32.dll "
failures=0
for item in "$@"; do
  kind=${item%%:*} program=${item#*:}
  headers=$("$objdump" -p "$program") || { echo "FAILED: objdump cannot read $program"; failures=$((failures + 1)); continue; }
  for dll in $(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z'); do
    if [[ "$allowed" != *" $dll "* ]]; then
      echo "FAILED: $(basename "$program") imports $dll, which is not a system DLL"
      failures=$((failures + 1))
    fi
  done
  want="Windows GUI"; [ "$kind" = console ] && want="Windows CUI"
  if ! grep -q "^Subsystem.*($want)" <<<"$headers"; then
    echo "FAILED: $(basename "$program") is not a $want program: $(grep '^Subsystem' <<<"$headers")"
    failures=$((failures + 1))
  fi
  echo "checked $(basename "$program"): $(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"
done
exit $((failures > 0))
