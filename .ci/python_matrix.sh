#!/usr/bin/env bash
# The module against each Python and NumPy it promises to run under. One
# build, made against NumPy 2 headers, must import and give the same results
# under NumPy 1.26 and the newest NumPy 2:
#   - the default python3 with numpy 1.26,
#   - the default python3 with the newest numpy 2 (and the type stub checked
#     against the module by mypy's stubtest),
#   - Python 3.9 with numpy 1.26, when pyenv has a 3.9.
# Each case gets a fresh virtual environment under build/ (ignored by git),
# installs the project as a user would, then pins NumPy and runs the module's
# tests. Exits non-zero on the first failure.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$repo/build/python-matrix"
mkdir -p "$work"

# run_case NAME PYTHON NUMPY_REQUIREMENT [stubtest]
run_case() {
    local name=$1 python=$2 numpy_req=$3 stubtest=${4:-}
    local venv="$work/$name"
    local py="$venv/bin/python"
    echo "== $name: $("$python" --version 2>&1), $numpy_req"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$py" -m pip install -q --upgrade pip
    # A build folder of the case's own, so that no case reuses a CMake cache
    # configured for another interpreter's build environment.
    "$py" -m pip install -q -C "build-dir=$venv/build" "$repo[test]"
    "$py" -m pip install -q --upgrade "$numpy_req"
    "$py" -c 'import numpy, vired; print("numpy", numpy.__version__, "vired", vired.__file__)'
    (cd "$repo" && "$py" -m pytest -q -p no:cacheprovider tests/test_module.py)
    if [[ -n $stubtest ]]; then
        "$py" -m pip install -q mypy
        # From outside the tree, so that only the installed module and the
        # installed vired-stubs package are seen.
        printf '[mypy]\n' > "$venv/mypy.ini"
        (cd "$venv" && "$py" -m mypy.stubtest --mypy-config-file mypy.ini vired)
        echo "stubtest: the stub matches the module"
    fi
}

find_python39() {
    local found
    if command -v pyenv >/dev/null 2>&1 && found="$(pyenv which python3.9 2>/dev/null)"; then
        echo "$found"
        return 0
    fi
    for found in "${PYENV_ROOT:-/root/.pyenv}"/versions/3.9*/bin/python3.9; do
        if [[ -x $found ]]; then
            echo "$found"
            return 0
        fi
    done
    return 1
}

default_python="$(command -v python3)"
run_case py3-numpy1 "$default_python" "numpy==1.26.*"
run_case py3-numpy2 "$default_python" "numpy>=2" stubtest

if python39="$(find_python39)"; then
    run_case py39-numpy1 "$python39" "numpy==1.26.*"
else
    echo "== py39-numpy1: skipped, no Python 3.9 in pyenv"
fi
echo "python matrix: all cases passed"
