#pragma once
// The window's artwork (resources/*.png: the banner, the user picture and the icon's five sizes),
// decoded when the program is built by artwork_pixels, with the toolkit's own PNG reader, into the
// pixels the toolkit keeps in memory. Start-up then decodes nothing and loads no image plugin.

#include <QImage>
#include <QPixmap>

#include <cstdint>

namespace app::qt {

struct ArtworkPicture {
    const char* fileName; // its file in resources/
    int width;
    int height;
    QImage::Format format; // 32 bits a pixel
    const uint32_t* pixels;
};

extern const ArtworkPicture kArtwork[];
extern const int kArtworkCount;

// The picture made from resources/<fileName>; a null pixmap for a file that is not among them.
QPixmap Artwork(const char* fileName);

} // namespace app::qt
