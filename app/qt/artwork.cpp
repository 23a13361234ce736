#include "app/qt/artwork.h"

#include <cstring>

namespace app::qt {

QPixmap Artwork(const char* fileName) {
    for (int i = 0; i < kArtworkCount; ++i) {
        const ArtworkPicture& picture = kArtwork[i];
        if (std::strcmp(picture.fileName, fileName) == 0) {
            // The image reads the built-in pixels where they lie (read-only); the pixmap copies them.
            const QImage image(reinterpret_cast<const uchar*>(picture.pixels), picture.width, picture.height,
                               picture.width * 4, picture.format);
            return QPixmap::fromImage(image);
        }
    }
    return {};
}

} // namespace app::qt
