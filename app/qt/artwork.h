#pragma once
// The window's artwork (resources/*.png: the banner, the user picture and the icon's five sizes),
// compiled into the program as Qt resources under :/tools-user/.

#include <QPixmap>

namespace app::qt {

// The picture made from resources/<fileName>; a null pixmap for a file that is not among them.
QPixmap Artwork(const char* fileName);

} // namespace app::qt
