# Shared helpers for the project's scripts; meant to be sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo_root/.venv"
# The exact versions of everything the project's own scripts install (tests,
# documentation, benchmarks, the build of the native module); made by
# scripts/lock, changed only on purpose. Users get the ranges of pyproject.toml.
lock="$repo_root/requirements/lock.txt"

# Prints the path of a CPython 3.13 interpreter.  The pyenv shim alone is not
# enough: it answers "command not found" while pyenv's global version differs.
find_python313() {
    local candidate
    for candidate in /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
            if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
        done
    fi
    for candidate in "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
    echo "error: CPython 3.13 not found (looked in /usr/bin and pyenv's versions)" >&2
    return 1
}

# Creates the virtual environment ENV with CPython 3.13 and the locked pip,
# unless it exists.
make_venv() {
    local env=$1
    if [ ! -x "$env/bin/python" ]; then
        local python
        python=$(find_python313)
        "$python" -m venv "$env"
    fi
    "$env/bin/python" -m pip install --quiet --constraint "$lock" pip
}

# Installs into ENV (made on first use) what pip is given, every package and
# every build dependency at its locked version.
pip_locked() {
    local env=$1
    shift
    make_venv "$env"
    "$env/bin/python" -m pip install --quiet --constraint "$lock" --build-constraint "$lock" "$@"
}

# Builds and installs the project into ENV with the optional extras EXTRAS
# (such as "[test]", or "" for none), at the locked versions.  Further
# arguments go to pip install, for example build settings
# (-C cmake.define.NAME=VALUE).
install_into_venv() {
    local env=$1 extras=$2
    shift 2
    pip_locked "$env" "$repo_root$extras" "$@"
}

# Installs Debian packages that are missing, as root or through sudo.
apt_install() {
    local missing=() package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

# Builds the C++ unit tests of the numeric core in BUILD (default
# build/cpp-tests) and runs them with CTest; further arguments go to CMake's
# configuration (such as -DQUORVEL_SANITIZE=ON).
run_cpp_tests() {
    local build=${1:-$repo_root/build/cpp-tests}
    [ $# -gt 0 ] && shift
    apt_install libgtest-dev
    cmake -S "$repo_root" -B "$build" -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$build" --parallel "$(nproc)"
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
}

# Checks that the C++ sources are formatted as .clang-format says.
check_cpp_format() {
    apt_install clang-format-14
    find "$repo_root/bindings" "$repo_root/engine" "$repo_root/tests" "$repo_root/fuzz" \
        \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format-14 --dry-run -Werror
}

# Lints the Python code and checks its formatting with the ruff of .venv, by
# the settings in pyproject.toml.
check_python_style() {
    cd "$repo_root"
    "$venv/bin/ruff" check .
    "$venv/bin/ruff" format --check .
}

# Runs a command as a named stage and reports how long it took, also when it
# fails.  The command runs in a subshell with errexit of its own, so that a
# shell function stops at its first failing step.  With QUORVEL_STAGE_LOG set,
# the report line is also appended to that file.
stage() {
    local name=$1 start=$SECONDS status=0 errexit=0 line
    shift
    [[ $- == *e* ]] && errexit=1
    echo "==> $name"
    set +e
    (set -e; "$@")
    status=$?
    [ "$errexit" -eq 1 ] && set -e
    line=$(printf '%-44s %5ds  %s' "$name" $((SECONDS - start)) \
        "$([ "$status" -eq 0 ] && echo ok || echo "FAILED (exit $status)")")
    echo "<== $line"
    if [ -n "${QUORVEL_STAGE_LOG:-}" ]; then echo "$line" >>"$QUORVEL_STAGE_LOG"; fi
    return "$status"
}
