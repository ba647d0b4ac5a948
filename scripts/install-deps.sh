#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need. When all of them are
# installed already it says so and ends at once (no package index update, no root needed), so that
# scripts/test.sh can run it first every time.
set -euo pipefail
PACKAGES=(
  build-essential g++ cmake make pkg-config git ca-certificates
  libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  python3 jq python3-cryptography
  libxmlsec1-dev xmlsec1 python3-lxml
  libp11-kit-dev p11-kit opensc gnutls-bin python3-pykcs11 pkcs11-dump softhsm2 libengine-pkcs11-openssl util-linux
  tshark
  libzip-dev unzip
  libxml2-dev
  oathtool
  openjdk-17-jdk-headless junit5
  python3-pskc
  systemd dbus-daemon dbus-bin
  qt6-base-dev libqt6gui6 xvfb xauth fonts-dejavu-core libxcb1-dev xdotool openbox
  libpodofo-dev libp11-dev libhpdf-dev softhsm2 poppler-utils qpdf libnss3-tools
  fonts-urw-base35 faketime
)
missing=()
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null | awk '$2 == "ii" {print $1}' || true)
for p in "${PACKAGES[@]}"; do
  grep -qx -- "$p" <<< "$installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
