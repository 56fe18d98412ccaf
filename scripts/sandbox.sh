# shellcheck shell=bash
# A sandbox is a temporary folder, an X display and a place for a Wine prefix, which last as long as
# the shell that opened them. Its processes are known by QX_SANDBOX in their environment, because
# Wine's leave both their parent and their process group.

sandbox_processes() {
  grep --files-with-matches --no-messages --null-data --line-regexp --fixed-strings \
    "QX_SANDBOX=$1" /proc/[0-9]*/environ | cut -d/ -f3 || true
}

# Ends every process of the sandbox $1 and removes its folder.
close_sandbox() {
  local sandbox=$1 signal=TERM round processes
  unset QX_SANDBOX # Or the search would find itself.
  for ((round = 0; round < 200; round++)); do
    mapfile -t processes < <(sandbox_processes "$sandbox")
    ((${#processes[@]} > 0)) || break
    ((round < 40)) || signal=KILL
    kill -s "$signal" "${processes[@]}" 2>/dev/null || true
    sleep 0.05
  done
  rm -rf "$sandbox"
}

# A shell that is killed outright runs no trap, so a detached process waits to close up after it.
close_sandbox_after() {
  local owner=$1 sandbox=$2
  env -u QX_SANDBOX setsid --fork bash -c "
    $(declare -f sandbox_processes close_sandbox)
    QX_SANDBOX=\$2 tail --pid=\$1 --follow /dev/null
    close_sandbox \"\$2\"" sandbox-guard "$owner" "$sandbox" </dev/null &>/dev/null
}

# Each sandbox has its own display, so that dialogs of different tests never compete for the focus.
start_display() {
  local number
  read -r number < <(setsid --fork Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    -extension GLX 3>&1 </dev/null &>"$QX_SANDBOX/xvfb.log") ||
    die "Xvfb did not start: $(<"$QX_SANDBOX/xvfb.log")"
  export DISPLAY=:$number
}

# open_sandbox WINE-COMMAND...
# Takes over the calling shell's EXIT trap, and puts the command on the PATH as `wine`.
open_sandbox() {
  local sandbox
  sandbox=$(mktemp --directory --tmpdir qxcsp.XXXXXXXX)
  # shellcheck disable=SC2064 # The name is to be fixed now.
  trap "close_sandbox ${sandbox@Q}" EXIT
  close_sandbox_after "$BASHPID" "$sandbox"

  mkdir "$sandbox"/{bin,tmp}
  printf '#!/bin/sh\nexec %s "$@"\n' "${*@Q}" >"$sandbox/bin/wine"
  chmod +x "$sandbox/bin/wine"
  export QX_SANDBOX=$sandbox WINEPREFIX=$sandbox/prefix TMPDIR=$sandbox/tmp PATH=$sandbox/bin:$PATH
  start_display
}

# Runs a command so that Ctrl-C ends this shell at once, even if the command hangs.
interruptibly() {
  "$@" <&0 &
  wait $!
}
