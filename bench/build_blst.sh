#!/bin/sh
# Unpacks blst (a folder or a .tar.gz of its source) into a scratch folder
# and builds it there with its own build.sh, for the optional comparison
# benchmark only.
#   build_blst.sh <blst source> <scratch folder>
set -eu
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
if [ -d "$src" ]; then
  cp -R "$src/." "$scratch/"
else
  tar -xzf "$src" -C "$scratch"
fi
cd "$scratch"
./build.sh >/dev/null
