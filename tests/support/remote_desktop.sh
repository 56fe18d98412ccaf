# shellcheck shell=bash
# Runs the test program $2 with the stand-in wtsapi32.dll $1 in the system folder, where the module
# looks for it. The program and the processes that it starts load the stand-in; Wine's services keep
# Wine's own.

system=$WINEPREFIX/drive_c/windows/system32
# The file there is a link into the prefix template, which all tests share. Wine would delete or
# overwrite what the link points to, so the link itself is replaced, from here.
rm "$system/wtsapi32.dll"
cp "$1" "$system/wtsapi32.dll"
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wtsapi32=n" wine "$2"
