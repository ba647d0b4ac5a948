#!/usr/bin/env bash
# The suite's main job on a fresh machine: install, build, start an HSM emulator on a free loopback
# port and run the main road (TLS session, password login, key generation, signature and check)
# through the client library against it. With HSM_HOST set, the main road runs against that HSM instead
# (HSM_PORT, HSM_USER, HSM_PASSWORD) and no emulator is started.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/release}

bash scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQELVO_BUILD_TESTS=OFF -DQELVO_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)" --target hsm-emulator qelvo_sign_demo
demo=$(find "$BUILD" -type f -name qelvo_sign_demo -perm -u+x | head -1)

if [ -n "${HSM_HOST:-}" ]; then
  exec "$demo"
fi

emulator=$(find "$BUILD" -type f -name hsm-emulator -perm -u+x | head -1)
workdir=$(mktemp -d)
trap 'kill "$emu_pid" 2>/dev/null; wait "$emu_pid" 2>/dev/null; rm -rf "$workdir"' EXIT
user=operator
password=$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')
"$emulator" --port 0 --scheme sha3 --name demo-hsm --user "$user:$password" \
  --tls-cert-out "$workdir/hsm-cert.pem" >"$workdir/out" 2>"$workdir/err" &
emu_pid=$!
for _ in $(seq 100); do
  [ -s "$workdir/out" ] && break
  sleep 0.1
done
banner=$(head -1 "$workdir/out")
port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' <<<"$banner")
control=$(sed -n 's/.* control=\([0-9]*\).*/\1/p' <<<"$banner")
[ -n "$port" ] || { echo "the emulator did not start:"; cat "$workdir/err"; exit 1; }

echo "HSM emulator running: host 127.0.0.1 port $port (control port $control)"
echo "  user \"$user\", password \"$password\"; its TLS certificate: $workdir/hsm-cert.pem"
HSM_HOST=127.0.0.1 HSM_PORT=$port HSM_USER=$user HSM_PASSWORD=$password \
  HSM_TLS_TRUST_FILE=$workdir/hsm-cert.pem "$demo"

if [ -t 0 ]; then
  echo "The emulator keeps running for your own programs (HSM_TLS_TRUST_FILE=$workdir/hsm-cert.pem)."
  echo "Press Ctrl+C to stop it."
  wait "$emu_pid"
fi
