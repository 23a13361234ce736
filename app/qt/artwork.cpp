#include "app/qt/artwork.h"

#include <QImageReader>
#include <QString>

namespace app::qt {

QPixmap Artwork(const char* fileName) {
    // Every picture is PNG, which the toolkit reads itself: naming the format and guessing none
    // spares loading every image format plugin only to ask each whether it reads the file.
    QImageReader reader(QStringLiteral(":/tools-user/") + QLatin1String(fileName), "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace app::qt
