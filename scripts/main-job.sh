#!/usr/bin/env bash
# The system's main job on the shipped default configuration.
set -euo pipefail
dir=${1:-build/release}
"$dir/bin/vlmengine" --version
