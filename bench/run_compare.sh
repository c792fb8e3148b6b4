#!/usr/bin/env bash
# Compares Kelvarion with XGBoost and scikit-learn on freMTPL2freq (Poisson frequency with exposure).
# Installs the two peers from Debian when missing, builds the extension module, then runs the comparison.
# Arguments go to bench/compare_peers.py (data path, --trees, --lr).
set -euo pipefail
cd "$(dirname "$0")/.."

PEERS=(python3-xgboost python3-sklearn)
bash scripts/install_packages.sh "${PEERS[@]}"

bash scripts/setup.sh

PYTHONPATH=python /usr/bin/python3 bench/compare_peers.py "$@"
