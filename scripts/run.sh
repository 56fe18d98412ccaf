# shellcheck shell=bash
# ./dev run

# Installs the DLL, and the hid.dll that reaches the simulated tokens, as a user would on Windows.
install_middleware() {
  local file
  # The prefix's own hid.dll is a link to a file that all prefixes share.
  cp --remove-destination "$QX_BUILD_DIR"/bin/{hid,qxcsp_mireth}.dll \
    "$WINEPREFIX/drive_c/windows/system32"
  for file in "$QX_ROOT"/packaging/*.reg; do
    [[ -e $file ]] || continue
    wine reg import "$file" </dev/null &>"$QX_SANDBOX/reg.log" ||
      die "could not import $file: $(<"$QX_SANDBOX/reg.log")"
  done
}

# plug_in_tokens COUNT [IMAGE-FOLDER]
# After start_windows. The tokens stay until the calling script ends.
plug_in_tokens() {
  local count=$1 images=${2:-} reply=
  [[ -z $images ]] || mkdir -p "$images"
  read -r reply < <(cd "${images:-.}" &&
    exec wine "$QX_BUILD_DIR/bin/qx_token_host.exe" "$count" ${images:+--images} </dev/null) || true
  [[ $reply == ready* ]] || die "the simulated tokens did not start."
}

# command_run [--tokens N] [--images FOLDER] PROGRAM.exe [ARGUMENT...]
command_run() {
  local count=1 images=
  while [[ ${1:-} == --* ]]; do
    (($# > 1)) || die "$1 needs a value."
    case $1 in
      --tokens) count=$2 ;;
      --images) images=$2 ;;
      *) die "there is no option $1. See ./dev help." ;;
    esac
    shift 2
  done
  [[ $count == [0-5] ]] || die "--tokens takes a number from 0 to 5."
  (($# > 0)) || die "name the Windows program to run."

  # Standard input and output belong to the program.
  command_build qxcsp_mireth qx_token_host </dev/null >&2
  # Wine needs this to find files whose names are not ASCII.
  [[ $(locale charmap 2>/dev/null) == UTF-8 ]] || export LC_ALL=C.UTF-8
  start_windows
  install_middleware
  plug_in_tokens "$count" "$images"
  interruptibly wine "$@"
}
