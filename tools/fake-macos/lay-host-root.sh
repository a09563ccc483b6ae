#!/bin/bash
# Lays a stand-in macOS host root under <dir> for tests and the demo:
# the version and packet-filter commands at their host paths, the setup
# assistant's licence text, /etc/hosts and /etc/pf.conf, and the agent's
# site directories (mode 0700). Safe to run again: commands and the licence
# text are refreshed, existing /etc files and site contents are kept.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$1
mkdir -p "$root"
root=$(cd "$root" && pwd)

install -d -m 0755 "$root/usr/bin" "$root/sbin" "$root/etc" "$root/var/log" "$root/var/run"
install -m 0755 "$here/sw_vers" "$root/usr/bin/sw_vers"
install -m 0755 "$here/pfctl" "$root/sbin/pfctl"

rtf_dir="$root/System/Library/CoreServices/Setup Assistant.app/Contents/Resources/en.lproj"
install -d -m 0755 "$rtf_dir"
install -m 0644 "$here/OSXSoftwareLicense.rtf" "$rtf_dir/OSXSoftwareLicense.rtf"

if [ ! -e "$root/etc/hosts" ]; then
  if [ -r /etc/hosts ]; then cp /etc/hosts "$root/etc/hosts"; else
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"; fi
fi
if [ ! -e "$root/etc/pf.conf" ]; then
  if [ -r /etc/pf.conf ]; then cp /etc/pf.conf "$root/etc/pf.conf"; else
    cp "$here/pf.conf" "$root/etc/pf.conf"; fi
fi

for d in "Library/Application Support/OrmsteadWorks/Obelon/Agent" \
         "Library/Logs/OrmsteadWorks/Obelon/Agent"; do
  mkdir -p "$root/$d"
  chmod 0700 "$root/$d"
done
