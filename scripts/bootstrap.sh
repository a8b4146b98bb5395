#!/usr/bin/env bash
# Creates the virtual environment (.venv), installs the pinned dependencies and builds and
# installs the extension module. Safe to run again: the build folder persists, so only changed
# files recompile.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${TAMRIX_VENV:-.venv}
PYTHON=${PYTHON:-python3.11}
EXTRAS=${TAMRIX_EXTRAS:-}
BUILD_DIR=${TAMRIX_BUILD_DIR:-build/cp311}

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi

# pip on this kind of machine warns about every unused local index folder; keep real output.
pip_install() {
    "$VENV/bin/python" -m pip --disable-pip-version-check install -q "$@" \
        2> >(grep -v "^WARNING: Location '.*' is ignored" >&2)
}

# Dependencies go in with uv when it can be had: it resolves and installs the pinned set in
# parallel from its cache (~/.cache/uv, where wheels it built once are kept), several times
# faster than pip. It is taken from PATH, else installed into the venv at the pinned version;
# pip stays the fallback (TAMRIX_INSTALLER=pip forces it).
INSTALLER=${TAMRIX_INSTALLER:-uv}
UV=""
if [ "$INSTALLER" = uv ]; then
    if command -v uv >/dev/null 2>&1; then
        UV=$(command -v uv)
    elif [ -x "$VENV/bin/uv" ]; then
        UV="$VENV/bin/uv"
    else
        uv_req=$("$VENV/bin/python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["tool"]["tamrix"]["installer"][0])')
        if pip_install "$uv_req"; then
            UV="$VENV/bin/uv"
        else
            echo "bootstrap: uv not available, installing with pip"
        fi
    fi
fi
deps_install() {
    if [ -n "$UV" ]; then
        "$UV" pip install -q --python "$VENV/bin/python" "$@"
    else
        pip_install "$@"
    fi
}

# ccache keeps rebuilds of unchanged files free across build folders.
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq ccache >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq ccache >/dev/null 2>&1; } ||
        echo "bootstrap: ccache not available, building without it"
fi

# Requirements come from pyproject.toml: build requirements and tools, the runtime
# dependencies and the requested extras.
mapfile -t REQS < <("$VENV/bin/python" - "$EXTRAS" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    data = tomllib.load(f)
reqs = data["build-system"]["requires"] + data["tool"]["tamrix"]["build-tools"]
reqs += data["project"]["dependencies"]
extras = data["project"].get("optional-dependencies", {})
for extra in filter(None, sys.argv[1].split(",")):
    reqs += extras[extra]
print("\n".join(reqs))
PY
)
start=$(date +%s)
deps_install "${REQS[@]}"
echo "bootstrap: dependencies ready in $(( $(date +%s) - start ))s"

# The build runs without isolation so that the build folder and its object files persist.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
start=$(date +%s)
pip_install --no-deps --no-build-isolation . \
    --config-settings=build-dir="$BUILD_DIR" \
    --config-settings=cmake.define.TAMRIX_WERROR="${TAMRIX_WERROR:-OFF}" \
    --config-settings=cmake.define.TAMRIX_UNITY="${TAMRIX_UNITY:-ON}" \
    --config-settings=cmake.define.TAMRIX_STUBS="${TAMRIX_STUBS:-ON}"
echo "bootstrap: build and install of tamrix_helmsy took $(( $(date +%s) - start ))s"
