#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the project, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache clang-format
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
  libboost-log-dev libboost-date-time-dev libboost-regex-dev libboost-locale-dev
  libboost-chrono-dev libboost-timer-dev libboost-iostreams-dev
  libsqlite3-dev sqlite3 libjemalloc-dev
  libcurl4-openssl-dev libssl-dev openssl
  zlib1g-dev libminizip-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 unzip zip lsb-release hostname coreutils
  gnupg dpkg binutils
  rsyslog rsyslog-openssl logrotate xz-utils zstd systemd-journal-remote rpm passwd clang lld
)

# The 32-bit x86 build of the support tool (skipped with NORVANE_SUPPORT_32BIT=OFF, and off amd64 hosts):
# the multilib compiler, the i386 libraries the tool links, and qemu-user to run its test on kernels
# without 32-bit support.
if [ "${NORVANE_SUPPORT_32BIT:-ON}" != "OFF" ] && [ "$(dpkg --print-architecture)" = amd64 ]; then
  packages+=(g++-multilib zlib1g-dev:i386 libminizip-dev:i386 libboost-filesystem-dev:i386 qemu-user)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
