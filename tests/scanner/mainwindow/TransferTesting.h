#pragma once
// Shared pieces of the firmware update and log retrieval suites: a driver that answers every
// modal window the widget opens (file and folder dialogs, message boxes) the way a user
// would, and a recorder of the status texts a progress dialog's table passes through.

#include "MainWidgetTesting.h"

#include "ModalBox.h"
#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/LogRetrievalDialog.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

#include <ostream>

// Readable failure messages for the texts compared in these suites.
inline void PrintTo(QString const& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace mwtest {

// What a file or folder dialog showed when it was answered.
struct FileDialogSeen {
    QString title;
    QStringList nameFilters;
    QString directory;
    QStringList offered; // enabled entries of the dialog's list, as the user sees them
};

// Answers every modal window while it lives (polls every 5 ms, from nested loops too):
// - a QFileDialog: records it, then chooses `filePath` (file or folder) or cancels when it is
//   empty; when `waitUntilOffered` is set, it first waits (up to 5 s) until the dialog's list
//   shows that name, as a user would before picking it;
// - a QMessageBox: records it and presses the button `answer` returns for it (Ok by default;
//   NoButton leaves it open);
// - the progress dialogs: left alone.
class ModalDriver : public QObject {
public:
    ModalDriver()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    QString filePath;
    QString waitUntilOffered;
    std::function<QMessageBox::StandardButton(QString const& text)> answer;
    // Runs when a message box is found, before it is answered (e.g. to close the window).
    std::function<void(QString const& text)> onBox;

    QList<FileDialogSeen> fileDialogs;
    QStringList boxes;                       // texts of the message boxes, in order
    QMap<QString, QMessageBox::Icon> iconOf; // the icon of the last box with each text

    bool waitForBoxes(int n, int timeoutMs = 30000)
    {
        return waitFor([&] { return boxes.size() >= n; }, timeoutMs);
    }

private:
    static QStringList enabledEntries(QFileDialog* dialog)
    {
        QStringList names;
        auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
        if (list == nullptr || list->model() == nullptr)
            return names;
        QAbstractItemModel* model = list->model();
        QModelIndex const root = list->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row) {
            QModelIndex const index = model->index(row, 0, root);
            if (model->flags(index) & Qt::ItemIsEnabled)
                names << index.data().toString();
        }
        return names;
    }

    static QString canonical(QString const& path) { return QFileInfo(path).canonicalFilePath(); }

    // First the user looks at the list (over several turns of the timer, until the awaited
    // name shows), then types the chosen path into the name field and confirms. All in one
    // turn: the dialog's own list, still loading, must not change the choice in between.
    void handleFileDialog(QFileDialog* files)
    {
        if (!m_fileDeadline.has_value())
            m_fileDeadline = QDeadlineTimer(5000);
        if (!waitUntilOffered.isEmpty() && !enabledEntries(files).contains(waitUntilOffered) &&
            !m_fileDeadline->hasExpired())
            return;
        m_fileDeadline.reset();
        m_handled.append(files);
        fileDialogs.append(
            {files->windowTitle(), files->nameFilters(), files->directory().absolutePath(), enabledEntries(files)});
        if (filePath.isEmpty()) {
            files->reject();
            return;
        }
        for (QAbstractItemView* view : files->findChildren<QAbstractItemView*>()) {
            if (view->selectionModel() != nullptr)
                view->selectionModel()->clearSelection();
        }
        if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(QFileInfo(filePath).absoluteFilePath());
        static_cast<QDialog*>(files)->done(QDialog::Accepted);
    }

    void poll()
    {
        m_handled.removeIf([](QPointer<QDialog> const& d) { return d.isNull() || !d->isVisible(); });
        QDialog* dialog = tq::testsupport::activeModalDialog();
        if (dialog == nullptr || m_handled.contains(dialog) || qobject_cast<FirmwareUpdateDialog*>(dialog) ||
            qobject_cast<LogRetrievalDialog*>(dialog))
            return;
        if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
            handleFileDialog(files);
            return;
        }
        m_handled.append(dialog);
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box == nullptr) {
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
            return;
        }
        QString const text = box->text();
        boxes << text;
        iconOf[text] = box->icon();
        if (onBox)
            onBox(text);
        QMessageBox::StandardButton const which = answer ? answer(text) : QMessageBox::Ok;
        if (which == QMessageBox::NoButton)
            return; // left open
        QAbstractButton* button = box->button(which);
        if (button != nullptr)
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(box, &QDialog::reject, Qt::QueuedConnection);
    }

    QTimer m_timer;
    QList<QPointer<QDialog>> m_handled;
    std::optional<QDeadlineTimer> m_fileDeadline;
};

// The widgets of a progress dialog, by their object names.
struct ProgressWidgets {
    QTableWidget* table;
    QLabel* status;
    QPushButton* button;

    explicit ProgressWidgets(QDialog* dialog)
        : table(dialog->findChild<QTableWidget*>(QStringLiteral("deviceListTableWidget")))
        , status(dialog->findChild<QLabel*>(QStringLiteral("statusLabel")))
        , button(dialog->findChild<QPushButton*>(QStringLiteral("button")))
    {}

    // Row contents: IP text -> (type text, status text).
    std::map<QString, std::pair<QString, QString>> rows() const
    {
        std::map<QString, std::pair<QString, QString>> out;
        for (int row = 0; row < table->rowCount(); ++row) {
            auto text = [&](int column) {
                QTableWidgetItem const* item = table->item(row, column);
                return item != nullptr ? item->text() : QString();
            };
            out[text(1)] = {text(0), text(2)};
        }
        return out;
    }
    QString statusOf(QString const& ip) const
    {
        auto const all = rows();
        auto const it = all.find(ip);
        return it == all.end() ? QString() : it->second.second;
    }
};

// Every status text each unit's row showed, in order (repeats of the same text once).
class StatusHistory : public QObject {
public:
    explicit StatusHistory(QTableWidget* table)
        : m_table(table)
    {
        connect(table->model(), &QAbstractItemModel::dataChanged, this,
                [this](QModelIndex const& topLeft, QModelIndex const& bottomRight) {
                    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
                        record(row);
                });
    }

    std::map<QString, QStringList> byUnit;

private:
    void record(int row)
    {
        QTableWidgetItem const* ip = m_table->item(row, 1);
        QTableWidgetItem const* status = m_table->item(row, 2);
        if (ip == nullptr || status == nullptr || status->text().isEmpty())
            return;
        QStringList& texts = byUnit[ip->text()];
        if (texts.isEmpty() || texts.back() != status->text())
            texts << status->text();
    }

    QTableWidget* m_table;
};

// Selects the rows of these IP texts (column 4) in the widget's table, and nothing else.
inline int selectUnits(MainWidget::Impl& impl, QStringList const& ips)
{
    QAbstractItemModel* model = impl.deviceListTableView->model();
    QItemSelectionModel* selection = impl.deviceListTableView->selectionModel();
    selection->clearSelection();
    int selected = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (ips.contains(model->index(row, 4).data().toString())) {
            selection->select(model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            ++selected;
        }
    }
    return selected;
}

} // namespace mwtest

// ---- Against the simulated fleet ----
#if __has_include("Fleet.h")
#include "FileContents.h"
#include "Fleet.h"
#include "QtTestApp.h"
#include "varnlib/ObjectList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace mwtest {

using tqtest::patternBytes;
using tqtest::readFile;
using tqtest::treeOf;
using tqtest::writeFile;

// A fleet for the whole suite (one test per process under ctest), the test thread on its
// scanner side, and a scratch folder per test.
class TransferFleet : public ::testing::Test {
protected:
    static void startFleet(char const* json)
    {
        fleet = new tqtest::Fleet(tqtest::FleetOptions::json(json));
        if (fleet->ok())
            entered = fleet->enterScannerSide();
        tq::testsupport::testApplication();
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        auto [error, messages] =
            tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
        objectListLoaded = error == tq::varn::Error::Ok;
    }
    static void TearDownTestSuite()
    {
        if (entered)
            fleet->leaveScannerSide();
        delete fleet;
        fleet = nullptr;
        entered = false;
    }
    void SetUp() override
    {
        ASSERT_TRUE(kSettingsFolder);
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        ASSERT_TRUE(entered);
        ASSERT_TRUE(objectListLoaded);
        clearSettings();
        char pattern[] = "/tmp/tq-transfers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!scratch.empty())
            std::filesystem::remove_all(scratch, ec);
    }

    // A shown main widget whose table lists `count` units with the raw sender ready.
    std::unique_ptr<MainWidget> makeWidget(int count)
    {
        auto widget = std::make_unique<MainWidget>();
        widget->resize(1530, 564);
        widget->show();
        MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
        bool const listed = waitFor(
            [&] {
                return impl.deviceModel && impl.deviceCountLabel->text() == QString::number(count) &&
                       impl.scanButton->isEnabled() && !impl.deviceModel->discoveryModel().isScanning();
            },
            30000);
        EXPECT_TRUE(listed) << "count " << impl.deviceCountLabel->text().toStdString();
        return widget;
    }

    std::string file(std::string const& name, std::string const& bytes)
    {
        auto const p = scratch / name;
        writeFile(p, bytes);
        return p.string();
    }

    std::string root(std::string const& mac) const { return fleet->unitRoot(mac); }

    static tqtest::Fleet* fleet;
    static bool entered;
    static bool objectListLoaded;
    std::filesystem::path scratch;
};

inline tqtest::Fleet* TransferFleet::fleet = nullptr;
inline bool TransferFleet::entered = false;
inline bool TransferFleet::objectListLoaded = false;

} // namespace mwtest
#endif
