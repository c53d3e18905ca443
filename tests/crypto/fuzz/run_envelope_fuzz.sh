#!/usr/bin/env bash
# Builds the envelope fuzz target with clang in its own build folder and runs it for a short while.
# Usage: tests/crypto/fuzz/run_envelope_fuzz.sh [seconds]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

# Through the project's build script, so that it reads the same compiler cache as the other builds
# (a clean clone compiled all of it again when this called cmake with the default cache).
CC=clang CXX=clang++ BUILD_DIR=$build TARGETS=crypto_envelope_fuzz "$root/scripts/build" \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BENCH=OFF -DQUORVEL_TESTS=ON

corpus=$build/fuzz-corpus/envelope
mkdir -p "$corpus"
"$build/tests/crypto_envelope_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "$corpus"
