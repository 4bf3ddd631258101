/*
 * Checks that the icon resources are linked by probing for the program icon.
 */
#include "resources/Icons.h"

#include <QFile>
#include <QString>

namespace resourceicons {

bool available()
{
    return QFile::exists(QString::fromLatin1(program));
}

} // namespace resourceicons
