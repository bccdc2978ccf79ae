#!/usr/bin/env bash
# Draws the product icons (config/icons/) with ImageMagick: a navy rounded square with a
# gold "D". Run after changing the artwork; the outputs are committed.
set -euo pipefail
cd "$(dirname "$0")/../config/icons"

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT
convert -size 512x512 xc:none \
  -fill '#1f3a5f' -draw 'roundrectangle 16,16 495,495 96,96' \
  -fill none -stroke '#f2c14e' -strokewidth 56 \
  -draw 'path "M 172,128 L 172,384 L 248,384 A 128,128 0 0 0 248,128 Z"' \
  "$master"

convert "$master" -resize 32x32 PNG32:32x32.png
convert "$master" -resize 128x128 PNG32:128x128.png
convert "$master" -resize 256x256 PNG32:128x128@2x.png
convert "$master" -define icon:auto-resize=256,128,64,48,32,16 icon.ico
# The default window icon: 32 x 32 straight RGBA, 4096 bytes.
convert 32x32.png -depth 8 rgba:32x32.rgba

# icon.icns: the container holding the 128 (ic07) and 256 (ic08) pixel PNGs.
python3 - <<'PY'
import struct
entries = b""
for kind, name in ((b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png")):
    data = open(name, "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
