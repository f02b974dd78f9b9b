#!/bin/bash
# Installs the Debian packages Tarvelo needs that are not installed yet.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   also the test peers and tools
# Run as root or through sudo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages-build.txt")
[ "${1:-}" = "--test" ] && lists+=("$here/packages-test.txt")
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
wanted=$(grep -hv '^\s*#' "${lists[@]}" | awk 'NF')
missing=()
for p in $wanted; do
  case "$p" in
    *=*)  # "package=command": only when no such command is on PATH yet (e.g. a node from elsewhere)
      command -v "${p#*=}" >/dev/null 2>&1 || missing+=("${p%%=*}") ;;
    *)
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p") ;;
  esac
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
