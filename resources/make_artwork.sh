#!/usr/bin/env bash
# Builds the window's artwork from the drawings below with ImageMagick's `convert`:
#   picture-main.png        the 320 x 60 banner across the top of the window (24 bits)
#   image-user.png          the 48 x 48 user picture shown at the banner's right end
#   icon-{16,32,48,96,128}.png  the window icon
# The built PNGs are committed beside this script; run it again after changing a drawing. The
# program carries them as Qt resources (app/qt/CMakeLists.txt); the icons are also installed for
# the desktop entry.
# Each drawing is made at a large size and scaled down, so the small sizes stay smooth.
set -euo pipefail
cd "$(dirname "$0")"

FONT_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
NAVY='#0b2545'
BLUE='#1d5c96'
SKY='#8fc1e8'
GOLD='#e0a526'
# No time stamps in the files, so a rebuild from the same drawing gives the same bytes.
PNG_OPTS=(-strip -define png:exclude-chunks=date,time)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The user's bust: a head and shoulders in white on a blue disc with a light ring, 384 px.
convert -size 384x384 xc:none \
    -fill "$BLUE" -stroke "$SKY" -strokewidth 14 -draw 'circle 192,192 192,14' \
    -stroke none -fill white -draw 'circle 192,146 192,80' \
    -draw 'ellipse 192,332 112,98 180,360' \
    "$tmp/bust-full.png"
# Keep the shoulders inside the disc.
convert -size 384x384 xc:none -fill white -draw 'circle 192,192 192,21' "$tmp/disc-mask.png"
convert "$tmp/bust-full.png" \( -size 384x384 xc:none -fill "$SKY" -draw 'circle 192,192 192,14' \) \
    -compose dst-over -composite \
    \( "$tmp/bust-full.png" "$tmp/disc-mask.png" -compose dst-in -composite \) -compose over -composite \
    "$tmp/bust.png"
convert "$tmp/bust.png" -filter Lanczos -resize 48x48 "${PNG_OPTS[@]}" PNG32:image-user.png

# The banner: night blue to station blue, the program's name, the suite's line, a gold rule.
convert -size 60x320 gradient:"$BLUE"-"$NAVY" -rotate 90 \
    -fill none -stroke 'rgba(143,193,232,0.18)' -strokewidth 1 \
    -draw 'circle 288,30 288,-8' -draw 'circle 288,30 288,-20' -draw 'circle 288,30 288,-32' \
    -stroke none -fill "$GOLD" -draw 'rectangle 0,57 319,59' \
    -font "$FONT_BOLD" -pointsize 22 -fill white -annotate +14+29 'Tools User' \
    -font "$FONT" -pointsize 10 -fill "$SKY" -annotate +15+46 'Velmora  ·  identification des utilisateurs' \
    -type TrueColor "${PNG_OPTS[@]}" PNG24:picture-main.png

# The window icon: a rounded blue tile, the user's bust in white, a gold key badge, 512 px.
convert -size 512x512 gradient:"$BLUE"-"$NAVY" \
    \( -size 512x512 xc:none -fill white -draw 'roundrectangle 16,16 495,495 96,96' \) \
    -alpha off -compose copy-opacity -composite "$tmp/tile.png"
convert "$tmp/tile.png" \
    -fill white -draw 'circle 232,196 232,106' \
    -draw 'ellipse 232,470 168,150 180,360' \
    "$tmp/tile-bust.png"
# Clip the shoulders to the tile, then set the key badge over the corner.
convert "$tmp/tile-bust.png" \( "$tmp/tile.png" -alpha extract \) -compose copy-opacity -composite \
    -fill "$GOLD" -stroke "$NAVY" -strokewidth 14 -draw 'circle 392,392 392,296' \
    -stroke none -fill "$NAVY" -draw 'circle 392,366 392,338' -draw 'polygon 376,372 408,372 418,440 366,440' \
    "$tmp/icon-512.png"
for size in 16 32 48 96 128; do
    convert "$tmp/icon-512.png" -filter Lanczos -resize "${size}x${size}" "${PNG_OPTS[@]}" "PNG32:icon-$size.png"
done
