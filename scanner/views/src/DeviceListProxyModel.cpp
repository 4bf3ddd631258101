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

DeviceListProxyModel::DeviceListProxyModel(QAbstractItemModel* source, std::uint32_t columns)
    : QSortFilterProxyModel(source)
    , m_columns(columns)
{
    setSourceModel(source);
}

tq::varn::ColumnSort DeviceListProxyModel::sortOf(int column) const
{
    std::optional<tq::varn::DeviceColumn> const c = tq::varn::columnAt(column, m_columns);
    return c ? tq::varn::columnInfo(*c).sort : tq::varn::ColumnSort::Text;
}

bool DeviceListProxyModel::lessThan(QModelIndex const& left, QModelIndex const& right) const
{
    tq::varn::ColumnSort const sort = sortOf(left.column());
    if (sort == tq::varn::ColumnSort::Text) {
        return QSortFilterProxyModel::lessThan(left, right);
    }
    QAbstractItemModel const* source = sourceModel();
    QVariant const l = source->data(left, Qt::DisplayRole);
    QVariant const r = source->data(right, Qt::DisplayRole);
    bool const isFirmware = sort == tq::varn::ColumnSort::Version;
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
