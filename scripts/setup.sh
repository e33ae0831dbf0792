#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the quick start need.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config ccache python3 python3-matplotlib python3-yaml
  libfmt-dev libtomlplusplus-dev libmariadb-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev curl
  mariadb-server mariadb-client mariadb-plugin-spider galera-4 rsync
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
