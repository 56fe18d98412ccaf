# shellcheck shell=bash
# ./dev bench

command_bench() {
  command_build qx_bench >&2
  say "Measuring (a minute or two; a quiet machine gives steadier figures)"
  start_windows
  install_middleware
  interruptibly wine qx_bench.exe </dev/null
}
