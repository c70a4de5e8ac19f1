#!/bin/sh
# Builds the Debian package kelvane-agent from programs that are already built.
#
# Usage: scripts/build-package.sh --signer-key KEY_FILE [--version VERSION] PROGRAMS OUTPUT_DIR
#   PROGRAMS    a CMake build directory (norvane/daemon/norvane, updater/daemon/tembrel and
#               support/i386/kelvane-agent-support, else support/kelvane-agent-support) or a directory that
#               holds the three programs norvane, tembrel and kelvane-agent-support
#   KEY_FILE    the public key of the package signer (gpg --export), which the updater checks the
#               signature of every later package against
#   VERSION     the package's version; by default the version that the agent program reports
# Writes OUTPUT_DIR/kelvane-agent_VERSION_amd64.deb and prints its path. Sign it with
# scripts/sign-package.sh. NORVANE_PACKAGE_COMPRESSION sets gzip's level (default 9; the tests take 1).
set -eu

usage() {
  echo "Usage: $0 --signer-key KEY_FILE [--version VERSION] PROGRAMS OUTPUT_DIR" >&2
  exit 2
}

key=
version=
while [ $# -gt 0 ]; do
  case "$1" in
    --signer-key)
      [ $# -ge 2 ] || usage
      key=$2
      shift 2
      ;;
    --version)
      [ $# -ge 2 ] || usage
      version=$2
      shift 2
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ] || [ -z "$key" ]; then
  usage
fi
programs=$1
output=$2
here=$(cd "$(dirname "$0")/.." && pwd)
packaging=$here/packaging

find_program() {
  for candidate in "$@"; do
    if [ -f "$programs/$candidate" ] && [ -x "$programs/$candidate" ]; then
      echo "$programs/$candidate"
      return 0
    fi
  done
  echo "$0: no program $(basename "$1") in $programs" >&2
  return 1
}
agent=$(find_program norvane/daemon/norvane norvane)
updater=$(find_program updater/daemon/tembrel tembrel)
support=$(find_program support/i386/kelvane-agent-support support/kelvane-agent-support kelvane-agent-support)
[ -f "$key" ] || { echo "$0: no signer's key $key" >&2; exit 1; }

if [ -z "$version" ]; then
  # "Dravik Ossaric Varnoth Agent 2.7.0.1"
  version=$("$agent" --version | head -n 1 | sed -n 's/^.* \([0-9][0-9.]*\)$/\1/p')
  [ -n "$version" ] || { echo "$0: cannot read the version of $agent" >&2; exit 1; }
fi
case "$version" in
  [0-9]*) ;;
  *) echo "$0: invalid version $version" >&2; exit 1 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-agent-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
umask 022
install -d "$tree/DEBIAN" "$tree/etc/init.d" "$tree/etc/default" "$tree/usr/lib/kelvane-agent/bin" \
  "$tree/usr/share/kelvane-agent" "$tree/usr/share/doc/kelvane-agent"
# The updater backs up and restores the directory of its own program: it holds the agent's files only.
# The programs are installed without their symbols and debugging sections, as Debian installs programs.
install -m 0755 "$agent" "$updater" "$support" "$tree/usr/lib/kelvane-agent/"
for program in norvane tembrel kelvane-agent-support; do
  strip --remove-section=.comment --remove-section=.note "$tree/usr/lib/kelvane-agent/$program"
done
install -m 0644 "$key" "$tree/usr/lib/kelvane-agent/dravik-packaging-gpg-rsa-pub.key"
install -m 0755 "$packaging/init.d/norvaned" "$packaging/init.d/tembrel" "$tree/etc/init.d/"
install -m 0644 "$packaging/default-norvaned" "$tree/etc/default/norvaned"
install -m 0644 "$packaging/norvane.ini" "$tree/usr/share/kelvane-agent/norvane.ini"
install -m 0644 "$packaging/copyright" "$tree/usr/share/doc/kelvane-agent/copyright"
printf 'kelvane-agent (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Dravik Ossaric <support@dravik-ossaric.example>  %s\n' \
  "$version" "$version" "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" |
  gzip -9n > "$tree/usr/share/doc/kelvane-agent/changelog.gz"
chmod 0644 "$tree/usr/share/doc/kelvane-agent/changelog.gz"
install -m 0755 "$packaging/deb/postinst" "$packaging/deb/prerm" "$packaging/deb/postrm" "$tree/DEBIAN/"
printf '/etc/default/norvaned\n/etc/init.d/norvaned\n/etc/init.d/tembrel\n' > "$tree/DEBIAN/conffiles"

# The shared libraries the programs need, as the packages of this system name them.
mkdir "$work/debian"
printf 'Source: kelvane-agent\n\nPackage: kelvane-agent\nArchitecture: amd64\n' > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e"$tree/usr/lib/kelvane-agent/norvane" \
  -e"$tree/usr/lib/kelvane-agent/tembrel" -e"$tree/usr/lib/kelvane-agent/kelvane-agent-support" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
# gpg checks the signature of every package the updater installs; useradd creates the agent's user.
depends="${depends:+$depends, }gpg, passwd"
size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$depends/" -e "s/@SIZE@/$size/" \
  "$packaging/deb/control.in" > "$tree/DEBIAN/control"
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$tree/DEBIAN/md5sums"

mkdir -p "$output"
package=$output/kelvane-agent_${version}_amd64.deb
# gzip members: the updater verifies the signature over debian-binary, control.tar.gz and data.tar.gz.
dpkg-deb --root-owner-group -Zgzip -z"${NORVANE_PACKAGE_COMPRESSION:-9}" --build "$tree" "$package" >/dev/null
echo "$package"
