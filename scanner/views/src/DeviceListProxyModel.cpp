#include "views/DeviceListProxyModel.h"

#include <QRegularExpression>

namespace {

QRegularExpression const& ipPattern()
{
    static QRegularExpression const pattern(QStringLiteral(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))"));
    return pattern;
}

QRegularExpression const& versionPattern()
{
    static QRegularExpression const pattern(
        QStringLiteral(R"((\d{1,2})\.(\d{1,2})\.(\d{1,2})\.(\d{1,2})([a-z0-9-]*))"));
    return pattern;
}

// The first match anywhere in the value; no match when the value is not a text.
QRegularExpressionMatch matchOf(QVariant const& value, QRegularExpression const& pattern)
{
    if (value.typeId() != QMetaType::QString) {
        return QRegularExpressionMatch();
    }
    return pattern.match(value.toString());
}

} // namespace

DeviceListProxyModel::DeviceListProxyModel(QAbstractItemModel* source)
    : QSortFilterProxyModel(source)
{
    setSourceModel(source);
}

bool DeviceListProxyModel::lessThan(QModelIndex const& left, QModelIndex const& right) const
{
    int const column = left.column();
    if (column != kIpAddressColumn && column != kFirmwareColumn) {
        return QSortFilterProxyModel::lessThan(left, right);
    }
    QAbstractItemModel const* source = sourceModel();
    QVariant const l = source->data(left, Qt::DisplayRole);
    QVariant const r = source->data(right, Qt::DisplayRole);
    bool const isFirmware = column == kFirmwareColumn;
    QRegularExpression const& pattern = isFirmware ? versionPattern() : ipPattern();
    QRegularExpressionMatch const lm = matchOf(l, pattern);
    QRegularExpressionMatch const rm = matchOf(r, pattern);

    // Numbers are compared only when both sides have the form; texts without it come
    // first, in the base order among themselves. (Reading a side without the form as
    // 0.0.0.0 would not be an ordering, and std::sort needs one.)
    if (!lm.hasMatch() || !rm.hasMatch()) {
        if (lm.hasMatch() != rm.hasMatch()) {
            return rm.hasMatch();
        }
        return QSortFilterProxyModel::lessThan(left, right);
    }
    for (int field = 1; field <= 4; ++field) {
        int const a = lm.captured(field).toInt(nullptr, 10);
        int const b = rm.captured(field).toInt(nullptr, 10);
        if (a != b) {
            return a < b;
        }
    }
    if (isFirmware) {
        return QString::compare(lm.captured(5), rm.captured(5), Qt::CaseSensitive) < 0;
    }
    return false;
}
