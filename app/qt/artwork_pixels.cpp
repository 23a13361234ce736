// artwork_pixels: a build step. Decodes the window's PNG artwork with the toolkit's own PNG reader
// and writes a C++ source holding each picture's pixels as the toolkit keeps them in memory, so
// that tools-user shows them without decoding anything at start-up (see artwork.h).
//
//   artwork_pixels OUTPUT.cpp FILE.png...

#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <fstream>
#include <string>

// Exits with 2 on a wrong argument count, 1 on an unreadable picture or an unwritable output, and
// 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: artwork_pixels OUTPUT.cpp FILE.png...\n", stderr);
        return 2;
    }
    std::string table;
    std::string arrays;
    for (int i = 2; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QImageReader reader(path, "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        // Each pixel is copied as one uint32_t straight from a scan line, so only 32-bit formats
        // are taken; any picture read at another depth stops the whole run.
        if (image.isNull() || image.depth() != 32) {
            std::fprintf(stderr, "artwork_pixels: %s: %s\n", argv[i],
                         image.isNull() ? qPrintable(reader.errorString()) : "not read as 32-bit pixels");
            return 1;
        }
        // Arrays are numbered by argument position: the first picture, argv[2], becomes kPixels0.
        const std::string name = "kPixels" + std::to_string(i - 2);
        arrays += "const uint32_t " + name + "[] = {";
        for (int y = 0; y < image.height(); ++y) {
            // Rows are read one by one from their own scan line, so padding at a row's end is
            // never copied.
            const auto* line = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                char pixel[24];
                // The pixel index runs across the whole picture, so a line break falls before
                // every eighth pixel: in a 5-wide picture, pixel (3, 1) is index 8 and starts a
                // line.
                std::snprintf(pixel, sizeof pixel, "%s0x%08x,", (y * image.width() + x) % 8 == 0 ? "\n    " : " ",
                              static_cast<unsigned>(line[x]));
                arrays += pixel;
            }
        }
        arrays += "\n};\n";
        // Each entry keeps only the file's name, without its folder, and stores the format as its
        // enum number.
        table += "    {\"" + QFileInfo(path).fileName().toStdString() + "\", " + std::to_string(image.width()) + ", " +
                 std::to_string(image.height()) + ", QImage::Format(" + std::to_string(image.format()) + "), " + name +
                 "},\n";
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Written by artwork_pixels from the window's PNG artwork; rebuilt with it.\n"
           "#include \"app/qt/artwork.h\"\n\n"
           "namespace app::qt {\nnamespace {\n\n"
        << arrays
        << "\n} // namespace\n\n"
           "const ArtworkPicture kArtwork[] = {\n"
        << table << "};\nconst int kArtworkCount = " << argc - 2 << ";\n\n} // namespace app::qt\n";
    // Closing flushes the text, so the check below also catches a failed open or write.
    out.close();
    if (!out) {
        std::fprintf(stderr, "artwork_pixels: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
