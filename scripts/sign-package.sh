#!/bin/sh
# Signs a kelvane-agent package as the updater verifies it: a detached gpg signature over the members
# debian-binary, control.tar.gz and data.tar.gz, in this order, added to the package as the member
# _gpgorigin. The package is changed in place; an earlier signature is replaced.
#
# Usage: scripts/sign-package.sh --key KEY [--homedir GNUPGHOME] PACKAGE
#   KEY        the signing key as gpg names it (fingerprint, key id or user id)
#   GNUPGHOME  the gpg home that holds the secret key (default: gpg's own)
set -eu

usage() {
  echo "Usage: $0 --key KEY [--homedir GNUPGHOME] PACKAGE" >&2
  exit 2
}

key=
homedir=
while [ $# -gt 0 ]; do
  case "$1" in
    --key)
      [ $# -ge 2 ] || usage
      key=$2
      shift 2
      ;;
    --homedir)
      [ $# -ge 2 ] || usage
      homedir=$2
      shift 2
      ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || [ -z "$key" ]; then
  usage
fi
package=$(readlink -f "$1")
[ -f "$package" ] || { echo "$0: no package $1" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-agent-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
members=$(ar t "$package")
expected=$(printf 'debian-binary\ncontrol.tar.gz\ndata.tar.gz')
if [ "$members" != "$expected" ] && [ "$members" != "$(printf '%s\n_gpgorigin' "$expected")" ]; then
  echo "$0: $package does not hold exactly debian-binary, control.tar.gz and data.tar.gz" >&2
  exit 1
fi
(cd "$work" && ar x "$package" debian-binary control.tar.gz data.tar.gz &&
  cat debian-binary control.tar.gz data.tar.gz > signed)
set -- gpg --batch --yes
[ -z "$homedir" ] || set -- "$@" --homedir "$homedir"
"$@" --local-user "$key" --detach-sign --output "$work/_gpgorigin" "$work/signed"
cp "$package" "$work/package.deb"
ar d "$work/package.deb" _gpgorigin 2>/dev/null || true
(cd "$work" && ar q package.deb _gpgorigin)
mv "$work/package.deb" "$package"
