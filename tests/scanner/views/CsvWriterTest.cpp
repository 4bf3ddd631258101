// The CSV writer over plain item models: a table of models, fields and separators against the
// exact text written.
#include "views/CsvWriter.h"

#include <QBuffer>
#include <QStandardItemModel>
#include <QTextStream>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// A cell: its display text, and a check state when it has one.
struct Cell {
    // The implicit conversion from a C string lets the case table write a plain cell as {"a1"};
    // such a cell has no check state, so modelOf sets no CheckStateRole for it.
    Cell(char const* text)
        : text(QString::fromUtf8(text))
    {}
    // A cell that also has a check state; modelOf stores it in CheckStateRole, and the empty text
    // of such cells keeps the written field down to the Yes or No the writer derives from the
    // state.
    Cell(char const* text, Qt::CheckState check)
        : text(QString::fromUtf8(text))
        , check(check)
    {}
    QString text;
    std::optional<Qt::CheckState> check;
};

using Rows = std::vector<std::vector<Cell>>;

// Builds a model with one row per entry and the given column count; rows shorter than the count
// leave their remaining cells without an item, so those cells read as having no data.
std::unique_ptr<QStandardItemModel> modelOf(Rows const& rows, int columns)
{
    auto model = std::make_unique<QStandardItemModel>(static_cast<int>(rows.size()), columns);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) {
            auto* item = new QStandardItem(rows[r][c].text);
            if (rows[r][c].check)
                item->setData(static_cast<int>(*rows[r][c].check), Qt::CheckStateRole);
            model->setItem(r, c, item);
        }
    }
    return model;
}

using V = CsvColumn::Value;

// One case: withModel false hands writeCsv a null model, and expected is the whole text written,
// header line included.
struct CsvCase {
    char const* name;
    bool withModel;
    Rows rows;
    QList<CsvColumn> columns;
    QChar separator;
    QString expected;
};

std::vector<CsvCase> const& cases()
{
    // The expected texts pin down the rules: a header line of column titles first, then one line
    // per model row, each ended by a plain newline. A field is quoted only when it holds the
    // separator, a double quote, a line feed or a carriage return, and inner quotes are doubled. A
    // CheckBox column writes Yes only for Qt::Checked, so partly checked and stateless cells give
    // No.
    static std::vector<CsvCase> const table = {
        {"no model: the header only", false, {}, {{0, "A", V::Text}, {1, "B", V::Text}}, ';', "A;B\n"},
        {"no rows: the header only", true, {}, {{0, "A", V::Text}, {1, "B", V::Text}}, ';', "A;B\n"},
        {"rows in the model's order, fields in the given order, columns left out",
         true,
         {{{"a1"}, {"b1"}, {"c1"}}, {{"a2"}, {"b2"}, {"c2"}}},
         {{2, "C", V::Text}, {0, "A", V::Text}},
         ';',
         "C;A\nc1;a1\nc2;a2\n"},
        {"check states read as Yes and No",
         true,
         {{{"u1"}, {"", Qt::Checked}},
          {{"u2"}, {"", Qt::Unchecked}},
          {{"u3"}, {"", Qt::PartiallyChecked}},
          {{"u4"}, {"text only"}}},
         {{0, "Unit", V::Text}, {1, "Redundancy", V::CheckBox}},
         ';',
         "Unit;Redundancy\nu1;Yes\nu2;No\nu3;No\nu4;No\n"},
        {"the separator, quotes and line breaks are quoted, quotes doubled",
         true,
         {{{"Semi;colon"}, {"Say \"hi\""}, {"two\nlines"}, {"cr\rhere"}, {"plain, comma"}}},
         {{0, "a", V::Text}, {1, "b", V::Text}, {2, "c", V::Text}, {3, "d", V::Text}, {4, "e", V::Text}},
         ';',
         "a;b;c;d;e\n\"Semi;colon\";\"Say \"\"hi\"\"\";\"two\nlines\";\"cr\rhere\";plain, comma\n"},
        {"another separator: only it is quoted",
         true,
         {{{"Semi;colon"}, {"plain, comma"}}},
         {{0, "Name;1", V::Text}, {1, "Name,2", V::Text}},
         ',',
         "Name;1,\"Name,2\"\nSemi;colon,\"plain, comma\"\n"},
        {"empty texts and non-ASCII",
         true,
         {{{""}, {"Zürich Süd"}}},
         {{0, "", V::Text}, {1, "Ort", V::Text}},
         ';',
         ";Ort\n;Zürich Süd\n"},
        {"a cell without data writes an empty field",
         true,
         {{{"x"}}},
         {{0, "A", V::Text}, {5, "F", V::Text}},
         ';',
         "A;F\nx;\n"},
    };
    return table;
}

TEST(CsvWriter, WritesTheTableOfCases)
{
    for (CsvCase const& c : cases()) {
        SCOPED_TRACE(c.name);
        // Six columns, so column 5 exists in every model, and the last case can read it as a cell
        // with no item.
        auto const model = modelOf(c.rows, 6);
        QString text;
        QTextStream out(&text);
        // writeCsv reports success as true. A null model still yields the header line, as the
        // first case expects.
        EXPECT_TRUE(writeCsv(out, c.withModel ? model.get() : nullptr, c.columns, c.separator));
        // Compared as std::string so a failure prints both texts readably.
        EXPECT_EQ(text.toStdString(), c.expected.toStdString());
    }
}

TEST(CsvWriter, ReportsAStreamThatCannotWrite)
{
    auto const model = modelOf({{{"x"}}}, 1);
    QBuffer closed; // never opened: every write fails
    QTextStream out(&closed);
    // The write fails on the unopened buffer, so writeCsv must return false.
    EXPECT_FALSE(writeCsv(out, model.get(), {{0, "A", V::Text}}, ';'));
}

} // namespace
