# shellcheck shell=bash
# Runs the test program $2 with the arguments that follow, as on a machine with two logon sessions:
# the console's, 1, which Wine gives every process, and a remote desktop's, 0. The stand-in
# wtsapi32.dll $1 goes into the system folder, where the module looks for it, and lists both
# sessions; a process enters the remote one through its environment (remote_desktop.h). The program
# and the processes that it starts load the stand-in; Wine's services keep Wine's own.

system=$WINEPREFIX/drive_c/windows/system32
# The file there is a link into the prefix template, which all tests share. Wine would delete or
# overwrite what the link points to, so the link itself is replaced, from here.
rm "$system/wtsapi32.dll"
cp "$1" "$system/wtsapi32.dll"
output=$(mktemp)
trap 'rm -f "$output"' EXIT
QX_SESSIONS=1,0 WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wtsapi32=n" wine "$2" "${@:3}" | tee "$output"
# A program that found no test to run passed nothing.
grep --quiet --text '^\[  PASSED  \] [1-9]' "$output"
