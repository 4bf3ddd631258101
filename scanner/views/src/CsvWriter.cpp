/*
 * Writes a model to a text stream as delimited text. The header row holds the column titles, then
 * one line per model row, each with the listed columns in order. A field is quoted only when it
 * holds the separator, a quote, CR or LF. Check-box columns become Yes or No.
 */
#include "views/CsvWriter.h"

#include <QAbstractItemModel>
#include <QTextStream>

namespace {

QString csvField(QString const& value, QChar separator)
{
    bool needsQuotes = false;
    for (QChar const c : value) {
        if (c == separator || c == QLatin1Char('"') || c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes) {
        return value;
    }
    QString quoted = value;
    // Inner quotes are doubled: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString cellText(QAbstractItemModel const& model, int row, CsvColumn const& column)
{
    QModelIndex const cell = model.index(row, column.column);
    if (column.value == CsvColumn::Value::CheckBox) {
        // Only Qt::Checked gives Yes, so a partially checked cell is written as No.
        return cell.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStringLiteral("Yes") : QStringLiteral("No");
    }
    return cell.data(Qt::DisplayRole).toString();
}

} // namespace

bool writeCsv(QTextStream& out, QAbstractItemModel const* model, QList<CsvColumn> const& columns, QChar separator)
{
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            out << separator;
        }
        out << csvField(columns[i].title, separator);
    }
    out << "\n";
    // The row count is read again after each row.
    for (int row = 0; model != nullptr && row < model->rowCount(); ++row) {
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (i > 0) {
                out << separator;
            }
            out << csvField(cellText(*model, row, columns[i]), separator);
        }
        out << "\n";
    }
    out.flush();
    // The result reflects the stream state after the flush, so an earlier write error also gives
    // false.
    return out.status() == QTextStream::Ok;
}
