#!/usr/bin/env bash
# Compares Kelvarion with XGBoost and scikit-learn on freMTPL2freq (Poisson frequency with exposure).
# Installs the two peers from Debian when missing, builds the extension module, then runs the comparison.
# Arguments go to bench/compare_peers.py (data path, --trees, --lr).
set -euo pipefail
cd "$(dirname "$0")/.."

PEERS=(python3-xgboost python3-sklearn)
missing=()
for p in "${PEERS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

bash scripts/setup.sh

PYTHONPATH=python /usr/bin/python3 bench/compare_peers.py "$@"
