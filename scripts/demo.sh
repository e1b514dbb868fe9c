#!/usr/bin/env bash
# Builds the system, starts the default lab in a temporary folder and shows
# what each host's driver did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build
exec "$root/build/lab/lab-demo"
