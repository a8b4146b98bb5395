#!/usr/bin/env bash
# Creates the virtual environment (.venv), installs the pinned dependencies and builds and
# installs the extension module. Safe to run again: the build folder persists, so only changed
# files recompile.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${TAMRIX_VENV:-.venv}
PYTHON=${PYTHON:-python3.11}
EXTRAS=${TAMRIX_EXTRAS:-}

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
PIP=("$VENV/bin/python" -m pip --disable-pip-version-check)

# ccache keeps rebuilds of unchanged files free across build folders.
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq ccache >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq ccache >/dev/null 2>&1; } ||
        echo "bootstrap: ccache not available, building without it"
fi

# Build requirements come from pyproject.toml; the build runs without isolation so that the
# build folder (build/) and its object files persist between installs.
mapfile -t BUILD_REQS < <("$VENV/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    data = tomllib.load(f)
print("\n".join(data["build-system"]["requires"] + data["tool"]["tamrix"]["build-tools"]))
')
"${PIP[@]}" install -q "${BUILD_REQS[@]}"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
TARGET="."
if [ -n "$EXTRAS" ]; then
    TARGET=".[$EXTRAS]"
fi
BUILD_DIR=${TAMRIX_BUILD_DIR:-build/cp311}
start=$(date +%s)
"${PIP[@]}" install -q --no-build-isolation "$TARGET" \
    --config-settings=build-dir="$BUILD_DIR" \
    --config-settings=cmake.define.TAMRIX_WERROR="${TAMRIX_WERROR:-OFF}"
echo "bootstrap: dependencies, build and install took $(( $(date +%s) - start ))s"
