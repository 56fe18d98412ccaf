# shellcheck shell=bash
# ./dev wine, and getting a Wine that runs 32-bit programs on this machine.

INSTALLED_LOADER=/usr/lib/wine/wine

# Some kernels refuse 32-bit Linux programs. There, every Wine process runs under user-mode QEMU,
# from a private view of Wine's tree whose preloader is a script that starts the emulator.
make_emulated_wine() {
  local tree=$1 modules=lib/i386-linux-gnu/wine
  # Debian 12's own QEMU crashes in Wine.
  private_apt_get deb bookworm-backports download qemu-user
  dpkg-deb --extract qemu-user_*.deb qemu
  install -D -t "$tree/bin" qemu/usr/bin/qemu-i386

  mkdir -p "$tree"/{lib/i386-linux-gnu,lib/wine,share}
  cp --recursive --symbolic-link "/usr/$modules" "$tree/$modules"
  # Wine finds its loader from where these two really are, so they cannot be links.
  cp --remove-destination {/usr,"$tree"}/"$modules/i386-unix/ntdll.so"
  cp "$INSTALLED_LOADER" "$tree/lib/wine/wine"
  ln -s "$WINESERVER" "$tree/lib/wine/wineserver"
  ln -s /usr/share/wine "$tree/share/wine"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$tree/bin/qemu-i386" >"$tree/lib/wine/wine-preloader"
  chmod +x "$tree/lib/wine/wine-preloader"
}

# Makes the prefix that every sandbox copies. Its large files, which nothing writes, are links into
# a store beside it, so that a copy takes a few megabytes instead of 600.
make_prefix_template() {
  local template=$1/prefix store=$1/store file
  open_sandbox "${WINE_COMMAND[@]}"
  LC_ALL=C.UTF-8 timeout 900 wine wineboot --init
  "$WINESERVER" --kill
  "$WINESERVER" --wait
  mv "$WINEPREFIX" "$template"

  rm -f "$template/wineserver" # Names the server's folder, which copies must not share.
  echo disable >"$template/.update-timestamp"
  # Wine links "Documents" and the like to the real home folder.
  find "$template/drive_c/users" -type l -delete -exec mkdir {} \;
  mkdir "$store"
  (cd "$template" && find drive_c -type f -size +8k) | while IFS= read -r file; do
    mkdir -p "$store/${file%/*}"
    mv "$template/$file" "$store/$file"
    ln -s "$store/$file" "$template/$file"
  done
}

# Sets Wine's environment, WINE_COMMAND (what starts a Windows program) and PREFIX_TEMPLATE.
require_wine() {
  require_packages wine wine64 wine32:i386 xvfb
  local version
  version=$(dpkg-query --show --showformat='${Version}' wine32:i386)

  export WINESERVER=/usr/lib/wine/wineserver64 WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
  # With the debugger on, a program that crashes would wait for it for ever.
  export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d;hid=n,b'
  if "$INSTALLED_LOADER" --version &>/dev/null; then
    export WINELOADER=$INSTALLED_LOADER
    WINE_COMMAND=("$WINELOADER")
  else
    local tree=emulated-wine-1-$version
    cached "$tree" "This machine cannot run 32-bit programs: fetching QEMU (once)" make_emulated_wine
    export WINELOADER=$QX_CACHE_DIR/$tree/lib/wine/wine
    WINE_COMMAND=("$QX_CACHE_DIR/$tree/bin/qemu-i386" "$WINELOADER")
  fi

  cached "prefix-1-$version" "Making a Wine prefix (once, half a minute)" make_prefix_template
  PREFIX_TEMPLATE=$QX_CACHE_DIR/prefix-1-$version/prefix
}

# Gives the rest of the calling script a fresh Windows of its own, in which `wine PROGRAM.exe` runs
# a program. It finds the programs and DLLs of build/bin by name. Call it at most once.
start_windows() {
  require_wine
  open_sandbox "${WINE_COMMAND[@]}"
  cp --archive "$PREFIX_TEMPLATE" "$WINEPREFIX"
  export WINEPATH="Z:${QX_BUILD_DIR//\//\\}\\bin"
  "$WINESERVER" --persistent
  # Boot now, so that Wine's services do not inherit the first program's output and keep it open.
  wine cmd /c exit </dev/null &>"$QX_SANDBOX/boot.log" ||
    die "Wine did not start: $(<"$QX_SANDBOX/boot.log"). Delete $QX_CACHE_DIR and try again."
}

# command_wine PROGRAM.exe [ARGUMENT...]
command_wine() {
  (($# > 0)) || die "name the Windows program to run."
  start_windows
  interruptibly wine "$@"
}
