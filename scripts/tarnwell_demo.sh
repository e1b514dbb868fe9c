#!/bin/bash
# The management service on a lab of two hosts: host1 (the default host,
# with its LUNs) and host2 (no storage). Tarnwell is registered as a
# service of host1, started by the first COM call from host2, asked for
# its virtual disks and a LUN's paths, told to change a policy and a path,
# refused to a guest, stopped, and started again at a restart of host1.
# Usage: scripts/tarnwell_demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
BUILD=${1:-build}
DIR=$(mktemp -d /tmp/tarnwell-demo-XXXXXX)
LAB="$BUILD/lab/lab"
trap '"$LAB" stop --dir "$DIR" >/dev/null 2>&1 || true; rm -rf "$DIR"' EXIT

"$LAB" config --default | python3 -c '
import json, sys
d = json.load(sys.stdin)
d["hosts"].append({"name": "host2", "os": d["hosts"][0]["os"], "drivers": [], "hbas": []})
print(json.dumps(d))' > "$DIR/two-hosts.json"

step() { echo; echo "== $*"; }
client() { LAB_DIR="$DIR" LAB_HOST=host2 "$BUILD/tarnwell/tests/pathmgmt_client" host1 "$@"; }

step "lab start with host1 and host2"
"$LAB" start --dir "$DIR" --config "$DIR/two-hosts.json"
step "tarnwell -Service on host1 (registers the service and the COM server)"
LAB_DIR="$DIR" LAB_HOST=host1 "$BUILD/tarnwell/tarnwell" -Service
"$LAB" services host1 --dir "$DIR"
step "from host2: EnumVirtualDisks (the call starts the service)"
client disks
"$LAB" services host1 --dir "$DIR"
step "from host2: EnumeratePaths Kd7Rz0aQ3mXb"
client paths Kd7Rz0aQ3mXb
step "from host2: SetLBPolicy Fail Over Only, ActivatePath 03000100"
client policy Kd7Rz0aQ3mXb 1
client activate 03000100
client paths Kd7Rz0aQ3mXb
step "from host2 as a guest: refused"
if LAB_USER=guest client disks; then echo "a guest was let in"; exit 1; fi
step "lab service stop, lab restart (the service starts at boot)"
"$LAB" service stop host1 Tarnwell --dir "$DIR"
"$LAB" restart host1 --dir "$DIR"
"$LAB" services host1 --dir "$DIR"
"$LAB" events host1 --dir "$DIR" --all | grep "Management Service"
