# shellcheck shell=bash
# `./dev run` from a folder that has nothing to do with the checkout.

mkdir -p "dossier é/bin" tmp
cp "$QX_BUILD_DIR/bin/run_probe.exe" "dossier é/bin"
export TMPDIR=$PWD/tmp
cd "dossier é" || exit

# expect "OUTPUT STATUS" ARGUMENT...
expect() {
  local output status=0
  output=$(echo input | "$QX_ROOT/dev" run "${@:2}") || status=$?
  diff <(echo "$1") <(echo "$output $status")
}

expect "two words:input 63C9 41" --images kept bin/run_probe.exe "two words"
expect "child:input 63C8 63C9 42" --tokens 2 --images kept bin/run_probe.exe parent
expect ":input 63C9 41" bin/run_probe.exe

# Nothing is left: no file, and no process that belongs to a sandbox in that folder.
rmdir "$TMPDIR"
left=$(grep -lsF "QX_SANDBOX=$TMPDIR" /proc/[0-9]*/environ || true)
[[ -z $left ]]
