#!/usr/bin/env bash
# Sets everything up, then runs mervo on the bundled example project and shows the result.
set -euo pipefail
cd "$(dirname "$0")/.."
# After the test command, .venv holds the test build (with the test-only extension): rebuild
# that one rather than swap it for the plain build, which would break the test setup.
if [ -x .venv/bin/python ] && .venv/bin/python -I -c "import _mervo_jsontest" 2>/dev/null; then
  bash scripts/setup.sh --tests
else
  bash scripts/setup.sh
fi
cd examples/quickstart
mervo=../../.venv/bin/mervo
echo "== the assets of the example (mervo list flows)"
"$mervo" list flows
echo "== materialising them (mervo run flows --out out)"
"$mervo" run flows --out out
echo "== out/flows.price_report/_/value.json:"
cat out/flows.price_report/_/value.json; echo
