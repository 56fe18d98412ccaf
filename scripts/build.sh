# shellcheck shell=bash
# ./dev build

# configure [-DSETTING=VALUE...]
configure() {
  require_packages cmake ninja-build g++-mingw-w64-i686-posix libp11-kit-dev googletest
  require_libcrypto
  local cache=$QX_BUILD_DIR/CMakeCache.txt
  if (($# > 0)) || [[ ! -e $QX_BUILD_DIR/build.ninja ]] ||
    ! grep -qsxF "QX_LIBCRYPTO_ROOT:PATH=$QX_LIBCRYPTO_ROOT" "$cache"; then
    say "Configuring"
    cmake -S "$QX_ROOT" -B "$QX_BUILD_DIR" --preset default --log-level=WARNING \
      "-DQX_LIBCRYPTO_ROOT:PATH=$QX_LIBCRYPTO_ROOT" "$@" >/dev/null
  fi
}

# Brings the lists of tests and of compile commands up to date, without compiling anything.
refresh_configuration() {
  configure
  local output
  output=$(cmake --build "$QX_BUILD_DIR" --target build.ninja 2>&1) || die "$output"
}

# command_build [-DSETTING=VALUE...] [TARGET...]
command_build() {
  local argument settings=() targets=()
  for argument; do
    case $argument in
      -DQX_LIBCRYPTO_ROOT*) die "set QX_LIBCRYPTO_ROOT in the environment, where every command sees it." ;;
      -D*) settings+=("$argument") ;;
      *) targets+=("$argument") ;;
    esac
  done
  configure "${settings[@]}"
  cmake --build "$QX_BUILD_DIR" --parallel "$QX_JOBS" --target "${targets[@]:-all}"
}
