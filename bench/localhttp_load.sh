#!/usr/bin/env bash
# Load figures of the local HTTP service (see localhttp_load.py), inside a private network
# namespace so that ports never clash and nothing leaves the machine. Root only.
# Usage: bench/localhttp_load.sh [build folder, default build/linux-release] [options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build/linux-release}")"
shift || true
exec unshare -m -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$0" "$@"' \
  "$here/localhttp_load.py" "$build" "$@"
