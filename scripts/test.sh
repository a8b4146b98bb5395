#!/usr/bin/env bash
# Builds the package and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
TAMRIX_EXTRAS=${TAMRIX_EXTRAS:-test,llm,polars,spark,expectations,notebook} bash scripts/bootstrap.sh
exec .venv/bin/python -m pytest "$@"
