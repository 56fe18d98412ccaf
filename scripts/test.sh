# shellcheck shell=bash
# ./dev test

# A test is named TARGET or TARGET.Suite, after the target that builds all that it needs.
targets_of_tests() {
  ctest --test-dir "$QX_BUILD_DIR" --show-only --tests-regex "$1" |
    sed -n 's/^ *Test *#[0-9]*: \([^.]*\).*/\1/p' | sort --unique
}

# command_test [PATTERN [CTEST-OPTION...]]
command_test() {
  local pattern=${1:-.} targets=(all)
  require_packages openssl
  if (($# > 0)); then
    refresh_configuration
    mapfile -t targets < <(targets_of_tests "$pattern")
    ((${#targets[@]} > 0)) || die "no test matches '$pattern'. ./dev test . -N lists them."
  fi
  command_build "${targets[@]}"
  require_wine
  say "Running the tests"
  exec ctest --test-dir "$QX_BUILD_DIR" --tests-regex "$pattern" --parallel "$QX_JOBS" \
    --output-on-failure --no-tests=error "${@:2}"
}
