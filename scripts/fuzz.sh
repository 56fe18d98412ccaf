# shellcheck shell=bash
# ./dev fuzz

FUZZ_DIR=$QX_BUILD_DIR/fuzz

# build_fuzzers TARGET...
build_fuzzers() {
  # llvm-14 has the symbolizer that turns the addresses of a report into lines.
  require_packages cmake ninja-build clang-14 libclang-rt-14-dev llvm-14 libssl-dev libp11-kit-dev
  [[ -e $FUZZ_DIR/build.ninja ]] || cmake -S "$QX_ROOT/fuzz" -B "$FUZZ_DIR" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++-14 --log-level=WARNING >/dev/null
  cmake --build "$FUZZ_DIR" --parallel "$QX_JOBS" --target "${@/%/_fuzzer}"
}

# run_fuzzer SECONDS TARGET
# The inputs that it finds worth keeping stay in the build folder, for the next run to go on from.
run_fuzzer() {
  local seconds=$1 target=$2 status=0
  local log=$FUZZ_DIR/$target.log corpus=$FUZZ_DIR/corpus/$target
  mkdir -p "$corpus"
  # A PKCS#12 file may ask for millions of iterations, which take long under the sanitizers.
  UBSAN_OPTIONS=print_stacktrace=1 "$FUZZ_DIR/${target}_fuzzer" "-max_total_time=$seconds" \
    -max_len=4096 -timeout=300 -entropic_scale_per_exec_time=1 "-artifact_prefix=$FUZZ_DIR/$target-" \
    "$corpus" "$QX_ROOT/fuzz/corpus/$target" &>"$log" || status=$?
  if ((status == 0)); then
    awk -v target="$target" '$2 == "DONE" {
      printf "%-14s %10d runs, %5d edges, no fault\n", target, substr($1, 2), $4 }' "$log"
  else
    grep --text --invert-match '^#[0-9]' "$log" | tail -n 80 >&2
    echo "$target FAILED. The whole log is $log"
    return 1
  fi
}

# command_fuzz [SECONDS] [TARGET...]
command_fuzz() {
  local seconds=60 target known=("$QX_ROOT"/fuzz/corpus/*)
  known=("${known[@]##*/}")
  if [[ ${1:-} =~ ^[1-9][0-9]*$ ]]; then
    seconds=$1
    shift
  fi
  (($# > 0)) || set -- "${known[@]}"
  for target; do
    [[ " ${known[*]} " == *" $target "* ]] || die "'$target' is none of: ${known[*]}"
  done

  build_fuzzers "$@"
  say "Fuzzing for $seconds seconds each"
  export QX_ROOT FUZZ_DIR
  export -f run_fuzzer
  printf '%s\n' "$@" | xargs --max-args=1 --max-procs="$QX_JOBS" bash -c 'run_fuzzer "$@"' - "$seconds" ||
    die "mend the fault, and add its input to fuzz/corpus/TARGET, where every run tries it again."
}
