// The firmware update and log retrieval progress dialogs, driven through their public
// operations as the main widget drives them: states with their texts, button and bar, the
// boxes at the end of a run, the user's cancel, and the unit rows.

#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/LogRetrievalDialog.h"

#include "MessageBoxAnswerer.h"

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace dialogtest;

namespace {

// The texts each dialog type is expected to show. closeReportsCancel says whether clicking Close
// after a run emits canceled; it is true only for the log dialog.
struct Texts {
    QString title, initial, working, secondPhase, complete, canceled, failed;
    bool closeReportsCancel;
};

// Only declared. The two specializations below cover the two tested dialogs, and any other type
// would fail when the program is linked.
template <typename Dialog>
Texts textsOf();

template <>
Texts textsOf<FirmwareUpdateDialog>()
{
    // In the firmware dialog the initial text and the working text are the same.
    return {"Firmware Update",
            "Uploading firmware to units...",
            "Uploading firmware to units...",
            "Rebooting units...",
            "Firmware update complete",
            "Firmware update canceled",
            "Firmware update failed",
            false};
}

template <>
Texts textsOf<LogRetrievalDialog>()
{
    return {"Logs Retrieval",
            "Retrieving logs from units...",
            "Downloading logs from units...",
            "Archiving logs...",
            "Logs retrieval complete",
            "Logs retrieval canceled",
            "Logs retrieval failed",
            true};
}

// Typed fixture: each test below runs once for each dialog type. Members are built in declaration
// order, so owner exists before the dialog that takes it as parent, and the dialog exists before
// the spy that watches it.
template <typename Dialog>
class ProgressDialogsTest : public ::testing::Test {
protected:
    using State = typename Dialog::State;

    ProgressDialogsTest()
        : dialog(&owner)
        , canceled(&dialog, &Dialog::canceled)
    {}

    QLabel* status() { return dialog.template findChild<QLabel*>("statusLabel"); }
    QProgressBar* bar() { return dialog.template findChild<QProgressBar*>("progressBar"); }
    QPushButton* button() { return dialog.template findChild<QPushButton*>("button"); }
    QTableWidget* table() { return dialog.template findChild<QTableWidget*>("deviceListTableWidget"); }
    // busy is an indeterminate bar with range 0 to 0. full is a range of 0 to 1 with value 1. Each
    // state shows exactly one of the two.
    bool busy() { return bar()->minimum() == 0 && bar()->maximum() == 0 && bar()->value() == 0; }
    bool full() { return bar()->minimum() == 0 && bar()->maximum() == 1 && bar()->value() == 1; }
    QStringList row(int r)
    {
        QStringList out;
        for (int c = 0; c < 3; ++c)
            out << (table()->item(r, c) ? table()->item(r, c)->text() : QStringLiteral("<none>"));
        return out;
    }

    Texts const texts = textsOf<Dialog>();
    QWidget owner;
    Dialog dialog;
    QSignalSpy canceled;
};

using DialogTypes = ::testing::Types<FirmwareUpdateDialog, LogRetrievalDialog>;
TYPED_TEST_SUITE(ProgressDialogsTest, DialogTypes);

TYPED_TEST(ProgressDialogsTest, FormBeforeTheFirstRun)
{
    auto& d = this->dialog;
    EXPECT_EQ(d.windowTitle(), this->texts.title);
    // The object name is the dialog's class name as given by its meta object.
    EXPECT_EQ(d.objectName(), QString::fromLatin1(TypeParam::staticMetaObject.className()));
    EXPECT_EQ(d.windowModality(), Qt::WindowModal);
    EXPECT_TRUE(d.isModal());
    EXPECT_FALSE(d.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(d.size(), QSize(400, 300));
    EXPECT_EQ(d.minimumSize(), QSize(320, 160));
    EXPECT_EQ(d.state(), TypeParam::Idle);
    EXPECT_EQ(this->status()->text(), this->texts.initial);
    // No state has been set yet, so the button has no text.
    EXPECT_EQ(this->button()->text(), "");
    EXPECT_FALSE(this->bar()->isTextVisible());
    EXPECT_EQ(this->bar()->maximum(), 0);
    auto* table = this->table();
    ASSERT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Type");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "IP Address");
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "Status");
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::NoSelection);
    EXPECT_FALSE(table->isSortingEnabled());
    // This holds trivially while the dialog is hidden. The next line checks that the header was
    // hidden on purpose.
    EXPECT_FALSE(table->verticalHeader()->isVisible() && d.isVisible());
    EXPECT_TRUE(table->verticalHeader()->isHidden());
    EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());
}

TYPED_TEST(ProgressDialogsTest, StatesSetTextButtonBarAndEndBoxes)
{
    using State = typename TypeParam::State;
    auto& d = this->dialog;
    auto const& t = this->texts;
    MessageBoxAnswerer boxes;
    // An empty box field means the step must show no box.
    struct Step {
        State state;
        QString status, button;
        bool enabled, full;
        QString box;
        QMessageBox::Icon icon;
    };
    // The table walks through a complete run, then a run canceled through state 4, where the
    // button is disabled, then a failed run. State 0 comes last: it keeps the failed text, Close
    // and the full bar, and shows no box.
    Step const steps[] = {
        {State(1), t.working, "Cancel", true, false, "", QMessageBox::NoIcon},
        {State(2), t.secondPhase, "Cancel", true, false, "", QMessageBox::NoIcon},
        {State(3), t.complete, "Close", true, true, t.complete, QMessageBox::Information},
        {State(1), t.working, "Cancel", true, false, "", QMessageBox::NoIcon},
        {State(4), t.working, "Cancel", false, false, "", QMessageBox::NoIcon},
        {State(5), t.canceled, "Close", true, true, t.canceled, QMessageBox::Information},
        {State(2), t.secondPhase, "Cancel", true, false, "", QMessageBox::NoIcon},
        {State(6), t.failed, "Close", true, true, t.failed, QMessageBox::Critical},
        {State(0), t.failed, "Close", true, true, "", QMessageBox::NoIcon},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(int(s.state));
        std::size_t const before = boxes.boxes().size();
        // An end state runs its box before setState returns. The answerer's timer fires inside
        // that nested loop, so the box is already answered and recorded when control comes back
        // here.
        d.setState(s.state);
        EXPECT_EQ(d.state(), s.state);
        EXPECT_EQ(this->status()->text(), s.status);
        EXPECT_EQ(this->button()->text(), s.button);
        EXPECT_EQ(this->button()->isEnabled(), s.enabled);
        EXPECT_EQ(this->full(), s.full);
        EXPECT_EQ(this->busy(), !s.full);
        if (s.box.isEmpty()) {
            EXPECT_EQ(boxes.boxes().size(), before);
        } else {
            ASSERT_EQ(boxes.boxes().size(), before + 1) << "the box runs before setState returns";
            auto const& box = boxes.boxes().back();
            EXPECT_EQ(box.text, s.box);
            // The end boxes have no title.
            EXPECT_EQ(box.title, "");
            EXPECT_EQ(box.icon, s.icon);
            EXPECT_EQ(box.parent, &d);
            EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            // The same state again changes nothing and shows no second box.
            d.setState(s.state);
            EXPECT_EQ(boxes.boxes().size(), before + 1);
        }
    }
    EXPECT_EQ(this->canceled.count(), 0) << "only the user cancels";
}

TYPED_TEST(ProgressDialogsTest, AnEndWithAWarningShowsTheOwnersTextInAWarningBox)
{
    using State = typename TypeParam::State;
    auto& d = this->dialog;
    MessageBoxAnswerer boxes;
    QString const warning = "complete, but 2 of 3 units failed";
    for (int end : {3, 5, 6}) {
        SCOPED_TRACE(end);
        // Entering a working state resets nothing here: the warning is ignored, and the working
        // text shows.
        d.setState(State(1), warning); // a working state has no end text to replace
        EXPECT_EQ(this->status()->text(), this->texts.working);
        std::size_t const before = boxes.boxes().size();
        // With a warning, every end state shows the warning as its text and uses the Warning icon,
        // even the complete state, whose own icon is Information.
        d.setState(State(end), warning);
        EXPECT_EQ(d.state(), end);
        EXPECT_EQ(this->status()->text(), warning);
        EXPECT_EQ(this->button()->text(), "Close");
        EXPECT_TRUE(this->full());
        ASSERT_EQ(boxes.boxes().size(), before + 1);
        EXPECT_EQ(boxes.boxes().back().text, warning);
        EXPECT_EQ(boxes.boxes().back().icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.boxes().back().parent, &d);
    }
    // Without one, the state's own text and box again.
    d.setState(State(1));
    d.setState(State(3));
    EXPECT_EQ(this->status()->text(), this->texts.complete);
    EXPECT_EQ(boxes.boxes().back().icon, QMessageBox::Information);
}

TYPED_TEST(ProgressDialogsTest, CancelWhileWorkingDisablesTheButtonAndReportsOnce)
{
    for (int working : {1, 2}) {
        SCOPED_TRACE(working);
        this->canceled.clear();
        // Going through state 0 first means the second round does not start from the Canceling
        // state left by the first round.
        this->dialog.setState(typename TypeParam::State(0));
        this->dialog.setState(typename TypeParam::State(working));
        this->dialog.open();
        // The click while working switches to Canceling. The dialog stays open, and the button
        // keeps the text Cancel but becomes disabled.
        this->button()->click();
        EXPECT_EQ(this->dialog.state(), TypeParam::Canceling);
        EXPECT_EQ(this->button()->text(), "Cancel");
        EXPECT_FALSE(this->button()->isEnabled());
        EXPECT_TRUE(this->busy());
        EXPECT_TRUE(this->dialog.isVisible());
        // A click on a disabled button does nothing, so canceled stays at one.
        this->button()->click();
        EXPECT_EQ(this->canceled.count(), 1);
    }
}

TYPED_TEST(ProgressDialogsTest, EscapeWhileWorkingCancelsAndOtherwiseOnlyCloses)
{
    auto& d = this->dialog;
    d.setState(typename TypeParam::State(1));
    d.open();
    // Escape rejects the dialog. While working, that hides it and counts as a cancel.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.state(), TypeParam::Canceling);
    EXPECT_EQ(this->canceled.count(), 1);

    // While canceling, closing again reports nothing more.
    d.open();
    // Rejecting while in Canceling hides the dialog but does not emit canceled again.
    d.reject();
    EXPECT_EQ(this->canceled.count(), 1);

    // The answerer is created before state 5, whose end box would otherwise be left open.
    MessageBoxAnswerer boxes;
    d.setState(typename TypeParam::State(5));
    d.open();
    // Rejecting after the run only hides the dialog, for both dialog types. Only the log dialog's
    // Close button reports a cancel.
    d.reject();
    EXPECT_EQ(this->canceled.count(), 1);
    EXPECT_EQ(d.state(), TypeParam::Canceled);
}

TYPED_TEST(ProgressDialogsTest, CloseAfterTheRunHidesTheDialog)
{
    MessageBoxAnswerer boxes;
    for (int end : {3, 5, 6}) {
        SCOPED_TRACE(end);
        this->canceled.clear();
        // Each round enters its end state from a working state, so each round shows exactly one
        // end box, three in all.
        this->dialog.setState(typename TypeParam::State(1));
        this->dialog.setState(typename TypeParam::State(end));
        this->dialog.open();
        this->button()->click();
        EXPECT_FALSE(this->dialog.isVisible());
        EXPECT_EQ(this->dialog.state(), end);
        // The log dialog reports the Close as a cancel; the firmware dialog reports nothing.
        EXPECT_EQ(this->canceled.count(), this->texts.closeReportsCancel ? 1 : 0);
    }
    EXPECT_EQ(boxes.boxes().size(), 3u);
}

TYPED_TEST(ProgressDialogsTest, RowsAreKeptByAddressInTheOrderUnitsCameIn)
{
    auto& d = this->dialog;
    // Rows are keyed by address, and a row is added the first time an address appears, through
    // either setter.
    d.setUnitType("10.77.0.10", "VS-9");
    d.setUnitStatus("10.77.0.11", "Uploading");
    d.setUnitType("10.77.0.12", "VR-1");
    EXPECT_EQ(this->row(1), QStringList({"", "10.77.0.11", "Uploading"})) << "a status first leaves the type empty";
    // An address that already has a row is updated in place; its position does not change.
    d.setUnitType("10.77.0.11", "VP-8");
    d.setUnitStatus("10.77.0.10", "Done");
    ASSERT_EQ(this->table()->rowCount(), 3);
    EXPECT_EQ(this->row(0), QStringList({"VS-9", "10.77.0.10", "Done"}));
    EXPECT_EQ(this->row(1), QStringList({"VP-8", "10.77.0.11", "Uploading"}));
    EXPECT_EQ(this->row(2), QStringList({"VR-1", "10.77.0.12", ""}));

    d.removeUnit("10.77.0.11");
    // Removing an address without a row changes nothing.
    d.removeUnit("10.77.0.99");
    ASSERT_EQ(this->table()->rowCount(), 2);
    d.setUnitStatus("10.77.0.12", "Failed");
    EXPECT_EQ(this->row(1), QStringList({"VR-1", "10.77.0.12", "Failed"}));
    // A removed address that comes back gets a new row at the end, with an empty type.
    d.setUnitStatus("10.77.0.11", "Back");
    EXPECT_EQ(this->row(2), QStringList({"", "10.77.0.11", "Back"}));

    d.clearUnits();
    EXPECT_EQ(this->table()->rowCount(), 0);
    // After clearUnits a status alone makes row 0 again.
    d.setUnitStatus("10.77.0.12", "Again");
    ASSERT_EQ(this->table()->rowCount(), 1);
    EXPECT_EQ(this->row(0), QStringList({"", "10.77.0.12", "Again"}));
}

} // namespace
