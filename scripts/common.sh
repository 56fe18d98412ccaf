# shellcheck shell=bash
# What every script shares: where things are, messages, and the cache of built dependencies.

QX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QX_BUILD_DIR=${QX_BUILD_DIR:-$QX_ROOT/build}
QX_CACHE_DIR=${QX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qxcsp}
QX_JOBS=${QX_JOBS:-$(nproc)}

say() { printf '==> %s\n' "$*" >&2; }

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# cached NAME MESSAGE COMMAND...
# Makes $QX_CACHE_DIR/NAME once for all checkouts. COMMAND runs in an empty scratch folder, with the
# folder to fill as its last argument. An entry never changes: a new recipe takes a new NAME.
cached() {
  local entry=$QX_CACHE_DIR/$1 message=$2
  shift 2
  [[ -e $entry/.complete ]] && return
  mkdir -p "$QX_CACHE_DIR"
  say "$message"
  (
    flock 9
    [[ -e $entry/.complete ]] && exit
    rm -rf "$entry" "$entry.scratch"
    mkdir "$entry" "$entry.scratch"
    # Not part of an `if` or `||`, where bash would ignore the failures inside COMMAND.
    set +e
    (
      set -e
      cd "$entry.scratch"
      "$@" "$entry"
    ) >"$entry.log" 2>&1 9>&-
    status=$?
    if ((status != 0)); then
      tail -n 20 "$entry.log" >&2
      die "that failed. Mend the cause (the whole log is $entry.log) and run the command again."
    fi
    rm -rf "$entry.scratch" "$entry.log"
    touch "$entry/.complete"
  ) 9>"$entry.lock"
}
