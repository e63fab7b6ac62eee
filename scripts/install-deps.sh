#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run, and the packages named
# as arguments (scripts/fuzz.sh adds the fuzz build's compiler that way).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
    build-essential
    cmake
    libgtest-dev
    libbenchmark-dev
    libboost-regex-dev
    libprotobuf-dev
    protobuf-compiler
    zlib1g-dev
    libbz2-dev
    bsdiff
    libssl-dev
    pkg-config
    libplist-dev
    libproxy-dev
    libproxy1-plugin-webkit
    libpopt-dev
    procps
    libcrypto++-dev
    openssl
    libminizip-dev
    libdynamite-dev
    unzip
    zip
    libarchive-tools
    p7zip-full
    libplist-utils
    tzdata
    libxml2-utils
    python3
    libunwind-dev
    libgtk-3-dev
    libx11-dev
    libwayland-dev
    xvfb
    xauth
    x11-utils
    weston
    dbus-daemon
    at-spi2-core
    python3-pyatspi
    libcurl4-openssl-dev
    libcpp-httplib-dev
    curl
    strace
    gdb
    nginx-light
    squid
    gzip
    "$@"
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
