#!/usr/bin/env bash
# Reproduces design/fonts/files from the npm packages that carry the fonts.
# Onest and IBM Plex come as static TTFs; the symbol font comes as one variable
# WOFF2, which is decompressed and cut into two static instances (outlined,
# FILL 0, and filled, FILL 1) at weight 400, grade 0, optical size 24.
#
# Needs npm, woff2_decompress (Debian woff2) and fontTools (python3-fonttools).
# Usage: tools/fonts/prepare.sh [output folder]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/design/fonts/files}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

onest=@expo-google-fonts/onest@0.4.2
plex_sans=@expo-google-fonts/ibm-plex-sans@0.4.1
plex_mono=@expo-google-fonts/ibm-plex-mono@0.4.1
symbols=material-symbols@0.47.5

cd "$work"
for p in "$onest" "$plex_sans" "$plex_mono" "$symbols"; do
  npm pack --silent "$p" >/dev/null
done
mkdir onest plex-sans plex-mono symbols
tar xzf expo-google-fonts-onest-*.tgz -C onest
tar xzf expo-google-fonts-ibm-plex-sans-*.tgz -C plex-sans
tar xzf expo-google-fonts-ibm-plex-mono-*.tgz -C plex-mono
tar xzf material-symbols-*.tgz -C symbols

mkdir -p "$out"
cp onest/package/400Regular/Onest_400Regular.ttf "$out/onest-400.ttf"
cp onest/package/500Medium/Onest_500Medium.ttf "$out/onest-500.ttf"
cp onest/package/600SemiBold/Onest_600SemiBold.ttf "$out/onest-600.ttf"
cp onest/package/700Bold/Onest_700Bold.ttf "$out/onest-700.ttf"
cp plex-sans/package/400Regular/IBMPlexSans_400Regular.ttf "$out/plex-sans-400.ttf"
cp plex-sans/package/500Medium/IBMPlexSans_500Medium.ttf "$out/plex-sans-500.ttf"
cp plex-sans/package/600SemiBold/IBMPlexSans_600SemiBold.ttf "$out/plex-sans-600.ttf"
cp plex-sans/package/700Bold/IBMPlexSans_700Bold.ttf "$out/plex-sans-700.ttf"
cp plex-mono/package/400Regular/IBMPlexMono_400Regular.ttf "$out/plex-mono-regular.ttf"
cp plex-mono/package/500Medium/IBMPlexMono_500Medium.ttf "$out/plex-mono-medium.ttf"
cp plex-mono/package/600SemiBold/IBMPlexMono_600SemiBold.ttf "$out/plex-mono-semibold.ttf"

cp symbols/package/material-symbols-rounded.woff2 symbols.woff2
woff2_decompress symbols.woff2
py=/usr/bin/python3
[[ -x $py ]] || py=python3
# A fixed time stamp in the instances' headers keeps the output byte for byte
# the same from run to run.
export SOURCE_DATE_EPOCH=1735689600
"$py" -m fontTools.varLib.instancer -q symbols.ttf FILL=0 wght=400 GRAD=0 opsz=24 \
  -o "$out/symbols-outlined.ttf"
"$py" -m fontTools.varLib.instancer -q symbols.ttf FILL=1 wght=400 GRAD=0 opsz=24 \
  -o "$out/symbols-filled.ttf"

cp onest/package/LICENSE_FONT "$out/LICENSE-onest.txt"
cp plex-sans/package/LICENSE_FONT "$out/LICENSE-plex-sans.txt"
cp plex-mono/package/LICENSE_FONT "$out/LICENSE-plex-mono.txt"
cp symbols/package/LICENSE "$out/LICENSE-symbols.txt"
echo "fonts written to $out"
