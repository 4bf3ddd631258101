#pragma once

#include <QChar>
#include <QList>
#include <QString>

class QAbstractItemModel;
class QTextStream;

// One field of a CSV line: which column of the model, its header title, and what a row
// line holds for it.
struct CsvColumn {
    enum class Value {
        Text,     // the cell's display text
        CheckBox, // "Yes" when the cell's check state is Qt::Checked, else "No"
    };
    int column = 0;
    QString title;
    Value value = Value::Text;
};

// Writes a header line of the titles and one line per row of the model (in the model's row
// order, so a sort proxy gives the order shown), fields separated by `separator`, each line
// ended by "\n". A field holding the separator, a double quote or a line break is written
// in double quotes with its quotes doubled; every other field as it is. A null model writes
// the header line only. Returns whether the stream took everything (QTextStream::Ok).
bool writeCsv(QTextStream& out, QAbstractItemModel const* model, QList<CsvColumn> const& columns, QChar separator);
