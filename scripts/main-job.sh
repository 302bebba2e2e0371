#!/usr/bin/env bash
# The system's main job on the shipped default configuration: the engine's
# version, then one run of the shipped example adapter, whose event lines
# appear on standard output.
#   scripts/main-job.sh [BUILD_DIR]   (default build/release of the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$root/build/release}" && pwd)
"$dir/bin/vlmengine" --version
"$dir/bin/vlmengine" run example --adapters "$dir/adapters" \
  --prompt "Hello, Velmora: show me an agent run as event lines."
