# shellcheck shell=bash
# ./dev lint

# Every file of the project, also those that are not yet committed.
project_files() {
  find "$QX_ROOT" \( -name .git -o -path "$QX_ROOT/build" -o -path "$QX_BUILD_DIR" \) -prune -o \
    -type f -print
}

is_shell_script() { [[ $1 == *.sh || $(head --bytes=20 "$1" | tr -d '\0') == '#!/usr/bin/env bash' ]]; }

is_compiled() { grep --quiet --fixed-strings "\"file\": \"$1\"" "$QX_BUILD_DIR/compile_commands.json"; }

# Headers are checked through the sources that include them.
run_clang_tidy() {
  # Clang does not find the C++ library of Debian's -posix compiler by itself.
  local library
  library=$(i686-w64-mingw32-g++-posix -print-file-name=include)/c++
  local flags=(--target=i686-w64-mingw32 -nostdinc++ "-isystem$library"
    "-isystem$library/i686-w64-mingw32" -Wno-everything -fno-caret-diagnostics)
  printf '%s\0' "$@" | xargs --null --max-args=1 --max-procs="$QX_JOBS" \
    clang-tidy-14 --quiet -p "$QX_BUILD_DIR" "${flags[@]/#/--extra-arg=}"
}

# command_lint [FILE-OR-FOLDER...]
command_lint() {
  require_packages clang-format-14 clang-tidy-14 shellcheck
  refresh_configuration

  local file files code=() sources=() shell=() failed=()
  if (($# > 0)); then
    realpath --canonicalize-existing "$@" >/dev/null
    mapfile -t files < <(realpath "$@" | xargs -I{} find {} -type f)
  else
    mapfile -t files < <(project_files)
  fi
  for file in "${files[@]}"; do
    if [[ $file == *.h || $file == *.cpp ]]; then code+=("$file"); fi
    if [[ $file == *.cpp ]] && is_compiled "$file"; then sources+=("$file"); fi
    if is_shell_script "$file"; then shell+=("$file"); fi
  done

  if ((${#code[@]} > 0)); then
    say "clang-format: ${#code[@]} files"
    clang-format-14 --dry-run --Werror "${code[@]}" || failed+=("clang-format (mend with its -i)")
  fi
  if ((${#shell[@]} > 0)); then
    say "shellcheck: ${#shell[@]} files"
    shellcheck "${shell[@]}" || failed+=(shellcheck)
  fi
  if ((${#sources[@]} > 0)); then
    say "clang-tidy: ${#sources[@]} files"
    run_clang_tidy "${sources[@]}" || failed+=(clang-tidy)
  fi
  ((${#failed[@]} == 0)) || die "see above for the findings of: ${failed[*]}"
  say "Clean"
}
