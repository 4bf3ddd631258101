// The compiled-in icons: present in the program's resources, well-formed SVG, and drawn by
// Qt's SVG icon engine at any size (a missing engine plugin gives null pixmaps).

#include "resources/Icons.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QXmlStreamReader>

namespace {

char const* const kIcons[] = {
    resourceicons::lock,           resourceicons::unlock,  resourceicons::edit,         resourceicons::searchToggleOff,
    resourceicons::searchToggleOn, resourceicons::refresh, resourceicons::externalLink, resourceicons::protectedUnit,
    resourceicons::program,
};

// Share of pixels that are not fully transparent.
double coverage(QImage const& image)
{
    QImage const argb = image.convertToFormat(QImage::Format_ARGB32);
    int painted = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            painted += qAlpha(argb.pixel(x, y)) != 0;
    return static_cast<double>(painted) / (argb.width() * argb.height());
}

TEST(ScannerIcons, TheResourceLibraryIsLinkedIn)
{
    EXPECT_TRUE(resourceicons::available());
}

TEST(ScannerIcons, EachIconIsAWellFormedSvg)
{
    for (char const* path : kIcons) {
        SCOPED_TRACE(path);
        QFile file(QString::fromLatin1(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        ASSERT_TRUE(xml.readNextStartElement());
        EXPECT_EQ(xml.name(), QStringLiteral("svg"));
        EXPECT_FALSE(xml.attributes().value(QStringLiteral("viewBox")).isEmpty());
        while (!xml.atEnd())
            xml.readNext();
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    }
}

TEST(ScannerIcons, EachIconIsDrawnAtEverySize)
{
    for (char const* path : kIcons) {
        SCOPED_TRACE(path);
        QIcon const icon(QString::fromLatin1(path));
        ASSERT_FALSE(icon.isNull());
        for (int size : {16, 24, 64, 256}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(icon.actualSize(QSize(size, size)), QSize(size, size));
            QPixmap const pixmap = icon.pixmap(size, size);
            ASSERT_FALSE(pixmap.isNull());
            EXPECT_EQ(pixmap.size(), QSize(size, size));
            // Something is drawn, and not a plain filled square.
            double const painted = coverage(pixmap.toImage());
            EXPECT_GT(painted, 0.15);
            EXPECT_LT(painted, 1.0);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Test discovery runs the program at build time, outside CTest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
