#!/usr/bin/env bash
# Lint and format checks over the tracked files, changing nothing:
#   ruff check, ruff format --check, clang-format --dry-run -Werror, and
#   mypy --strict -p vired_tools with the optional extras installed (the
#   current interpreter's environment) and without them (a venv of its own
#   with only vired's required dependencies).
# The tools are the lint group's pinned versions: python3 -m pip install --group lint.
# Exits non-zero when any check fails, after running them all.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
step() { printf '\n==== %s\n' "$1"; }
check() { local name=$1; shift; "$@" || failed+=("$name"); }

mapfile -t python_files < <(git ls-files '*.py' '*.pyi')
mapfile -t c_files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

step "ruff check"
check "ruff check" python3 -m ruff check --no-cache "${python_files[@]}"

step "ruff format --check"
check "ruff format" python3 -m ruff format --check --no-cache "${python_files[@]}"

step "clang-format --dry-run -Werror"
check "clang-format" clang-format --dry-run -Werror "${c_files[@]}"

step "mypy --strict -p vired_tools, with the optional extras"
check "mypy (extras)" env MYPYPATH=python python3 -m mypy --strict -p vired_tools

step "mypy --strict -p vired_tools, without the optional extras"
venv=build/lint/no-extras
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv" &&
    "$venv/bin/python" -m pip install -q --disable-pip-version-check numpy soundfile soxr mypy
fi
# The module's type stub, as the wheel installs it, without building the module.
stubs=build/lint/stubs
mkdir -p "$stubs" && cp python/vired-stubs/__init__.pyi "$stubs/vired.pyi"
if "$venv/bin/python" -c 'import matplotlib' 2>/dev/null || \
   "$venv/bin/python" -c 'import distributed' 2>/dev/null; then
    echo "lint.sh: $venv holds an optional extra; remove it and run again" >&2
    failed+=("mypy (no extras)")
else
    check "mypy (no extras)" env MYPYPATH="$stubs:python" "$venv/bin/python" -m mypy --strict -p vired_tools
fi

if [ ${#failed[@]} -ne 0 ]; then
    printf '\nlint.sh: failed: %s\n' "${failed[*]}" >&2
    exit 1
fi
printf '\nlint.sh: all checks passed\n'
