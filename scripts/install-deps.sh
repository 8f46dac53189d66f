#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the
# extensions: the toolchain, PostgreSQL 15 with its server headers, and the
# libraries (oneTBB, OpenSSL, GoogleTest, Google Benchmark, ...). Packages
# already present are left alone; nothing is installed when all are there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BASE=(
    build-essential cmake g++ pkg-config git
    postgresql-15 postgresql-server-dev-15 postgresql-contrib
    libgtest-dev libgmock-dev libbenchmark-dev libtbb-dev libssl-dev libsimdjson-dev
)
mapfile -t EXTRA < <(grep -v '^\s*#' "$ROOT/.ci/packages.txt" | sed '/^\s*$/d' || true)

missing=()
for p in "${BASE[@]}" "${EXTRA[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "== installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
