#!/usr/bin/env bash
# Runs a command in a mount namespace of its own whose /etc is a private copy, so that the users and groups
# a test makes (useradd, groupadd) and removes never reach the host's files. The copy is removed afterwards.
# Without the rights for a namespace (not root) the command runs as it is: its tests then skip what needs
# users.
set -u
if [[ "${1:-}" != --inside ]]; then
  if [[ $(id -u) == 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private "$0" --inside "$@"
  fi
  exec "$@"
fi
shift
copy=$(mktemp -d "${TMPDIR:-/tmp}/norvane-etc.XXXXXX") || exit 1
trap 'umount -l /etc "$copy" 2>/dev/null; rm -rf "$copy"' EXIT
# An overlay whose changes stay in a tmpfs of this namespace; a full copy where overlays are not available.
if ! { mount -t tmpfs tmpfs "$copy" && mkdir "$copy/upper" "$copy/work" &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$copy/upper,workdir=$copy/work" /etc; } 2>/dev/null; then
  cp -a /etc "$copy/etc" && mount --bind "$copy/etc" /etc ||
    { echo "private-etc: cannot make a private /etc" >&2; exit 1; }
fi
"$@"
