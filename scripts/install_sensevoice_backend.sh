#!/usr/bin/env bash
# Installs the local SenseVoice recogniser that Kestrova's second pass runs:
#   <base>/.venv/bin/python                     a Python virtual environment holding the sherpa-onnx package
#   <base>/<model folder>/model.int8.onnx        the SenseVoice model (int8) and
#   <base>/<model folder>/tokens.txt             its token table
# where <base> is ${XDG_DATA_HOME:-~/.local/share}/Kestrova/SenseVoice (XDG_DATA_HOME counts only when it is an
# absolute path) and <model folder> is sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17, as Kestrova looks
# for them.
#
# Usage: scripts/install_sensevoice_backend.sh
#
# What it installs, and what decides it (each may be set in the environment):
#   KESTROVA_SENSEVOICE_PACKAGE_VERSION  the sherpa-onnx release installed (default below)
#   KESTROVA_SENSEVOICE_PACKAGE_SHA256   the SHA-256 of the sherpa-onnx wheel for this machine's Python and
#                                        architecture; several may be given, separated by spaces or commas
#   KESTROVA_SENSEVOICE_MODEL_URL        where the model archive (.tar.bz2) is downloaded from (default below)
#   KESTROVA_SENSEVOICE_MODEL_SHA256     the SHA-256 of that archive
#   KESTROVA_SENSEVOICE_INDEX_URL        the package index pip installs from (default https://pypi.org/simple)
#   KESTROVA_SENSEVOICE_FIND_LINKS       a folder or page of wheels to install from instead of any index
#   KESTROVA_SENSEVOICE_PYTHON           the Python the environment is made with (default python3)
#
# About the pinned values. The package version and the model's address are the published ones this script was
# written for. The two SHA-256 sums are NOT filled in: no machine this script was written on could reach those
# downloads to verify them, and a checksum nobody checked protects nothing. Until they are filled in below (or set
# in the environment) the script refuses to download anything. Take the wheel's sum from the "view hashes" list of
# the release on PyPI, and the archive's from the model release, and check them against a download you trust.
#
# How it installs: everything is built in a folder beside the target (<base>/.install.XXXXXX) and renamed into place
# only once it is complete and checked: the package is installed by pip with --require-hashes (a wheel whose hash is
# not listed is refused) and --only-binary (no package code runs at install time), the archive is checked against
# its SHA-256 before it is unpacked, and unpacking takes only folders and regular files, each inside the folder. A failure at
# any step leaves the previous installation, if any, as it was, and removes the half-built one. Running the script
# again with the same values does nothing; with new values it replaces what changed. Two runs at once are refused.
#
# Exit status: 0 installed (or already installed), 1 a step failed, 2 the script cannot run as configured.
set -euo pipefail

package_version="${KESTROVA_SENSEVOICE_PACKAGE_VERSION:-1.10.42}"
package_sha256="${KESTROVA_SENSEVOICE_PACKAGE_SHA256:-}"
model_url="${KESTROVA_SENSEVOICE_MODEL_URL:-https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2}"
model_sha256="${KESTROVA_SENSEVOICE_MODEL_SHA256:-}"
index_url="${KESTROVA_SENSEVOICE_INDEX_URL:-https://pypi.org/simple}"
find_links="${KESTROVA_SENSEVOICE_FIND_LINKS:-}"
python="${KESTROVA_SENSEVOICE_PYTHON:-python3}"

model_folder="sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17"
# What each finished part records about itself, so a second run knows whether it is current.
venv_stamp=".kestrova-requirements.txt"
model_stamp=".kestrova-archive-sha256"

program="install_sensevoice_backend"
say() { echo "$program: $*" >&2; }
fail() { say "error: $*"; exit 1; }
refuse() { say "error: $*"; exit 2; }

if [ $# -gt 0 ]; then
    case "$1" in
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) refuse "unknown argument: $1 (the script takes none; see --help)" ;;
    esac
fi

# --- Configuration checks: nothing is created or downloaded before they pass. ---

is_sha256() { [[ "$1" =~ ^[0-9a-fA-F]{64}$ ]]; }

package_hashes=()
read -r -a package_values <<<"${package_sha256//,/ }"
for value in "${package_values[@]}"; do
    is_sha256 "$value" || refuse "KESTROVA_SENSEVOICE_PACKAGE_SHA256 holds \"$value\", which is not a SHA-256 sum"
    package_hashes+=("${value,,}")
done
[ ${#package_hashes[@]} -gt 0 ] ||
    refuse "the SHA-256 of the sherpa-onnx $package_version wheel is not set: set KESTROVA_SENSEVOICE_PACKAGE_SHA256 (see --help)"
[ -n "$model_sha256" ] ||
    refuse "the SHA-256 of the model archive is not set: set KESTROVA_SENSEVOICE_MODEL_SHA256 (see --help)"
is_sha256 "$model_sha256" || refuse "KESTROVA_SENSEVOICE_MODEL_SHA256 is not a SHA-256 sum: $model_sha256"
model_sha256="${model_sha256,,}"
[[ "$package_version" =~ ^[0-9A-Za-z.+!-]+$ ]] || refuse "not a package version: $package_version"

for tool in curl sha256sum flock; do
    command -v "$tool" >/dev/null 2>&1 || refuse "$tool is not installed"
done
command -v "$python" >/dev/null 2>&1 || refuse "$python is not installed"
"$python" -c 'import venv, ensurepip' >/dev/null 2>&1 ||
    refuse "$python cannot make virtual environments: install the python3-venv package"

data_home="${XDG_DATA_HOME:-}"
if [[ "$data_home" != /* ]]; then
    [ -n "${HOME:-}" ] || refuse "neither XDG_DATA_HOME nor HOME is set"
    data_home="$HOME/.local/share"
fi
base="$data_home/Kestrova/SenseVoice"

requirements="sherpa-onnx==$package_version"
for hash in "${package_hashes[@]}"; do requirements+=" --hash=sha256:$hash"; done
requirements+=$'\n'

# --- One installer at a time; what an interrupted run left behind goes first. ---

mkdir -p -- "$base" || fail "cannot create $base"
exec 9>"$base/.install.lock" || fail "cannot open $base/.install.lock"
flock -n 9 || refuse "another installation into $base is running"
for leftover in "$base"/.install.*/; do
    if [ -d "$leftover" ]; then rm -rf -- "$leftover"; fi
done

stage="$(mktemp -d "$base/.install.XXXXXX")" || fail "cannot create a working folder in $base"
cleanup() { rm -rf -- "$stage"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Puts a finished folder in place of the target: the old one moves aside first and goes with the working folder.
install_folder() {
    local built="$1" target="$2"
    local aside
    aside="$stage/replaced.$(basename -- "$target")"
    if [ -e "$target" ]; then
        mv -- "$target" "$aside" || fail "cannot move $target aside"
    fi
    if ! mv -- "$built" "$target"; then
        if [ -e "$aside" ]; then mv -- "$aside" "$target"; fi
        fail "cannot move the new $(basename -- "$target") into $base"
    fi
}

# --- The model: the step most likely to fail (a long download) goes first. ---

model_is_current() {
    [ -f "$base/$model_folder/model.int8.onnx" ] && [ -f "$base/$model_folder/tokens.txt" ] &&
        [ -f "$base/$model_folder/$model_stamp" ] && [ "$(cat -- "$base/$model_folder/$model_stamp")" == "$model_sha256" ]
}

if model_is_current; then
    say "the SenseVoice model is already installed"
else
    say "downloading the SenseVoice model from $model_url"
    progress=(--silent --show-error)
    if [ -t 2 ]; then progress=(--progress-bar); fi
    # A stalled transfer ends after a minute below 1 kB/s rather than hanging.
    curl --fail --location --proto '=https,http,file' --proto-redir '=https' --connect-timeout 30 --speed-limit 1024 --speed-time 60 \
        --retry 2 "${progress[@]}" --output "$stage/model.tar.bz2" -- "$model_url" ||
        fail "the model download did not complete"
    actual="$(sha256sum -- "$stage/model.tar.bz2" | cut -d ' ' -f 1)"
    [ "$actual" == "$model_sha256" ] ||
        fail "the model archive's SHA-256 is $actual, not the expected $model_sha256 (an incomplete or different download)"
    say "unpacking the model"
    mkdir -- "$stage/model"
    "$python" - "$stage/model.tar.bz2" "$stage/model" <<'PYTHON' || fail "the model archive cannot be unpacked"
import os
import shutil
import sys
import tarfile

# Only folders and regular files are unpacked, each strictly inside the destination (no absolute names, no "..");
# links and special files are skipped, so nothing can point outside it. Files get ordinary modes.
archive, destination = sys.argv[1], os.path.realpath(sys.argv[2])
with tarfile.open(archive, "r:bz2") as members:
    for member in members:
        name = os.path.normpath(member.name)
        if os.path.isabs(member.name) or name == ".." or name.startswith("../"):
            sys.exit("the archive member %r would land outside the model folder" % member.name)
        target = os.path.join(destination, name)
        if member.isdir():
            os.makedirs(target, mode=0o755, exist_ok=True)
        elif member.isfile():
            os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
            with members.extractfile(member) as source, open(target, "wb") as copy:
                shutil.copyfileobj(source, copy)
            os.chmod(target, 0o644)
        else:
            print("skipping %s: not a regular file or folder" % member.name, file=sys.stderr)
PYTHON
    for file in model.int8.onnx tokens.txt; do
        [ -f "$stage/model/$model_folder/$file" ] || fail "the model archive holds no $model_folder/$file"
    done
    printf '%s' "$model_sha256" >"$stage/model/$model_folder/$model_stamp"
fi

# --- The virtual environment with the pinned package. ---

venv_is_current() {
    [ -x "$base/.venv/bin/python" ] && [ -f "$base/.venv/$venv_stamp" ] &&
        [ "$(cat -- "$base/.venv/$venv_stamp")" == "${requirements%$'\n'}" ] &&
        "$base/.venv/bin/python" -c 'import sherpa_onnx' >/dev/null 2>&1
}

if venv_is_current; then
    say "the Python environment with sherpa-onnx $package_version is already installed"
else
    say "making the Python environment"
    "$python" -m venv -- "$stage/.venv" >&2 || fail "$python could not make a virtual environment"
    printf '%s' "$requirements" >"$stage/requirements.txt"
    pip_source=(--index-url "$index_url")
    if [ -n "$find_links" ]; then pip_source=(--no-index --find-links "$find_links"); fi
    say "installing sherpa-onnx $package_version"
    PIP_CONFIG_FILE=/dev/null "$stage/.venv/bin/python" -m pip install --require-hashes --only-binary :all: \
        --no-input --disable-pip-version-check --no-cache-dir --timeout 60 "${pip_source[@]}" \
        -r "$stage/requirements.txt" >&2 ||
        fail "pip could not install sherpa-onnx $package_version (a hash that does not match is refused)"
    "$stage/.venv/bin/python" -c 'import sherpa_onnx' >&2 ||
        fail "sherpa-onnx was installed but cannot be imported"
    printf '%s' "${requirements%$'\n'}" >"$stage/.venv/$venv_stamp"
fi

# --- Into place, once everything is built and checked. ---

if [ -d "$stage/.venv" ]; then install_folder "$stage/.venv" "$base/.venv"; fi
if [ -d "$stage/model" ]; then install_folder "$stage/model/$model_folder" "$base/$model_folder"; fi
say "installed in $base"
