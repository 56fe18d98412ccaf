# shellcheck shell=bash
# Debian packages: installing those that are missing, and downloading others without installing them.

as_root() {
  if ((EUID == 0)); then
    "$@"
  else
    command -v sudo >/dev/null || die "sudo is missing. Run this as root, then try again: $*"
    sudo "$@"
  fi
}

is_installed() {
  [[ $(dpkg-query --show --showformat='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# An unrelated source that is broken must not stop us; a package that we cannot get will.
update_package_lists() { as_root apt-get -qq update || true; }

# require_packages PACKAGE...
require_packages() {
  command -v dpkg-query >/dev/null || die "these scripts need Debian 12. Run them in a container."
  local package missing=()
  for package; do
    is_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0

  say "Installing ${missing[*]}"
  if [[ ${missing[*]} == *:i386* ]]; then as_root dpkg --add-architecture i386; fi
  update_package_lists
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=600 \
    install --yes --no-install-recommends "${missing[@]}" >/dev/null ||
    die "could not install ${missing[*]}. Check the network and apt's sources, then try again."
}

# Prints the address from which this machine takes the Debian release $1, if it has one.
mirror_of() {
  # shellcheck disable=SC2016 # apt expands these itself.
  apt-get indextargets --format '$(REPO_URI)' "Codename: $1" 'Origin: Debian' | sed -n 1p
}

debian_mirror() {
  [[ -n $(mirror_of bookworm) ]] || update_package_lists >&2
  mirror_of bookworm | grep . || die "apt has no source for Debian 12 (bookworm). Add one."
}

# private_apt_get TYPE RELEASE ARGUMENT...
# Runs apt-get on one more source (TYPE is deb or deb-src) of the machine's own mirror. Its state
# goes into the current folder, so the machine's sources and lists stay as they are.
private_apt_get() {
  local type=$1 release=$2 state=$PWD/apt mirror
  shift 2
  mirror=$(debian_mirror)
  mkdir -p "$state"/{parts,lists/partial,cache/archives/partial}
  echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main" \
    >"$state/sources.list"
  local options=(
    -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
    -o "APT::Sandbox::User=$(id -un)" -o Acquire::Languages=none -o Acquire::Retries=3
  )
  apt-get "${options[@]}" update
  apt-get "${options[@]}" "$@"
}
