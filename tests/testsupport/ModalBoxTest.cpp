// The modal-box helper against real modal boxes running their own event loops.
#include "ModalBox.h"
#include "QtTestApp.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tq::testsupport;

namespace {

// Each test first needs the shared application from testApplication, before it creates widgets or
// runs modal loops.
class ModalBoxHelper : public ::testing::Test {
protected:
    void SetUp() override { testApplication(); }
};

TEST_F(ModalBoxHelper, RecordsAndAnswersMessageBoxesByButtonOrText)
{
    QWidget parent;
    // Built before the box opens, so question() returns only once the answerer has pressed a
    // button inside the box's own loop.
    ModalBoxAnswerer answerer(QMessageBox::No);
    int const first = QMessageBox::question(&parent, "Reboot", "Reboot the unit?", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(first, QMessageBox::No);

    // From here on, boxes are answered by button text instead of by standard button.
    answerer.setAnswer(QString("Yes"));
    QMessageBox box(QMessageBox::Warning, "", "Careful", QMessageBox::Yes | QMessageBox::Cancel, &parent);
    EXPECT_EQ(box.exec(), QMessageBox::Yes);

    // seen() keeps each box it met, in order, whether or not it was answered.
    ASSERT_EQ(answerer.seen().size(), 2);
    ModalBox const& q = answerer.seen()[0];
    EXPECT_TRUE(q.found && q.isMessageBox && q.answered);
    EXPECT_EQ(q.title.toStdString(), "Reboot");
    EXPECT_EQ(q.text.toStdString(), "Reboot the unit?");
    EXPECT_EQ(q.icon, QMessageBox::Question);
    // Button texts are kept with their mnemonic ampersands, and in the order the box lays them
    // out, not the order they were passed in.
    EXPECT_EQ(q.buttons, (QStringList{"&No", "&Yes"}));
    EXPECT_EQ(q.parent, &parent);
    ModalBox const& w = answerer.seen()[1];
    EXPECT_EQ(w.title, QString());
    EXPECT_EQ(w.icon, QMessageBox::Warning);
    EXPECT_EQ(w.buttons, (QStringList{"&Yes", "Cancel"}));
}

TEST_F(ModalBoxHelper, AMissingButtonRejectsTheBoxInsteadOfHanging)
{
    // The box offers only Ok, so Retry cannot be found.
    ModalBoxAnswerer answerer(QMessageBox::Retry);
    QMessageBox box(QMessageBox::Critical, "", "Failed", QMessageBox::Ok);
    box.exec();
    ASSERT_EQ(answerer.seen().size(), 1);
    EXPECT_FALSE(answerer.seen()[0].answered);
    // The box was closed instead of being left waiting, which is why exec() returned.
    EXPECT_FALSE(box.isVisible());
}

TEST_F(ModalBoxHelper, AnswersPlainDialogsAndBoxesOpenedByAnAnswer)
{
    QDialog dialog;
    dialog.setWindowTitle("Settings");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog] {
        // Accepting asks once more, from inside the dialog's own event loop.
        if (QMessageBox::question(&dialog, "", "Sure?") == QMessageBox::Yes) {
            dialog.accept();
        }
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    (new QVBoxLayout(&dialog))->addWidget(buttons);

    // The callback picks a different answer for each kind of box, by looking at isMessageBox.
    ModalBoxAnswerer answerer([](ModalBox const& box) { return box.isMessageBox ? QString("&Yes") : QString("OK"); });
    // The dialog is seen first. Pressing OK emits accepted, whose handler opens the nested
    // question; it is answered "&Yes", and only then does the dialog accept.
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    ASSERT_EQ(answerer.seen().size(), 2);
    EXPECT_FALSE(answerer.seen()[0].isMessageBox);
    EXPECT_EQ(answerer.seen()[0].title.toStdString(), "Settings");
    EXPECT_EQ(answerer.seen()[0].buttons, (QStringList{"Cancel", "OK"}));
    EXPECT_EQ(answerer.seen()[1].text.toStdString(), "Sure?");
    // Once both loops are over, no modal box is left open.
    EXPECT_FALSE(findModalBox().found);
}

} // namespace
