#!/usr/bin/env bash
# Small jobs through the whole agent against native peers, beside the floor (see
# bench/agent_small_jobs.cpp). To compare builds side by side, give each agent binary:
#   bench/agent_small_jobs.sh BUILD_DIR --agent /path/to/older/tovarek-agent [FLAGS ...]
# The agent of BUILD_DIR always runs, first.
set -euo pipefail
build=${1:-"$(dirname "$0")/../build/linux-release"}
shift || true
exec "$build/bench/agent_small_jobs" --agent "$build/cmd/tovarek-agent" "$@"
