/*
 * Checks the console's helpers one by one: random ids, the button and list helpers, the escaping
 * of names for display, and the user info dialog. Where a case has a slot ending in _data, that
 * slot supplies the rows and the case runs once for each. Several of them meet in the lists, where
 * an entry must show the escaped name yet give back its id byte for byte. The dialog blocks while
 * it is open, so its input is arranged before exec() is called. The class has no fields, so no
 * case relies on what another left behind.
 */
#include "dlg_userInfo.h"
#include "log2ui.h"
#include "lyn_howtodo.h"
#include "testsupport.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QtTest>

class TestHelpers : public QObject
{
    Q_OBJECT
public:
    // Started as the console starts.
    static void initMain() { initMainSettings(); }

private slots:
    void randomNumberRange();
    void randomRarelyRepeats();
    void randomWithPrefix_data();
    void randomWithPrefix();
    void buttonChecked_data();
    void buttonChecked();
    void listWidgetAddItem();
    void escapeForDisplay_data();
    void escapeForDisplay();
    void listWidgetAddItemExactId_data();
    void listWidgetAddItemExactId();
    void userInfoForm();
    void userInfoDialog_data();
    void userInfoDialog();
};

void TestHelpers::randomNumberRange()
{
    for (int i = 0; i < 50; ++i) {
        const int n = GetRandomNumber();
        // The sign is tested before the cast to unsigned. The upper end is exclusive:
        // kRandomNumberRange itself is not a valid draw.
        QVERIFY2(n >= 0 && quint32(n) < kRandomNumberRange, qPrintable(QString::number(n)));
    }
}

// Two consoles, or one room's many members, joining at the same moment get
// different ids.
void TestHelpers::randomRarelyRepeats()
{
    const int draws = 200000;
    QSet<int> seen;
    int wide = 0;
    int again = 0; // a draw equal to the one before it
    // Draws are not negative, so -1 cannot equal the first one and the first draw is not counted
    // as a repeat.
    int previous = -1;
    for (int i = 0; i < draws; ++i) {
        const int n = GetRandomNumber();
        seen.insert(n);
        // Counts numbers of seven digits or more, for the check of the spread at the end.
        if (n >= 1000000)
            ++wide;
        if (n == previous)
            ++again;
        previous = n;
    }
    // A fair source repeats its last draw once in 10^9; the CPU's generator
    // of some virtual machines does so once in about 20,000.
    QCOMPARE(again, 0);
    // 200,000 fair draws below 10^9 repeat about 20 times (standard
    // deviation 4.5); a source as poor as a 2^27 range repeats 150 times.
    QVERIFY2(seen.size() >= draws - 45, qPrintable(QString::number(draws - seen.size())));
    // Below 10^9, 99.9% of fair draws are 1,000,000 or more, about 199,800 of the 200,000. The
    // bound of 180,000 catches a source that crowds into the low numbers.
    QVERIFY2(wide > draws * 9 / 10, qPrintable(QString::number(wide)));
}

void TestHelpers::randomWithPrefix_data()
{
    QTest::addColumn<QByteArray>("prefix");

    QTest::newRow("htd") << QByteArray("htd");
    QTest::newRow("empty") << QByteArray("");
    // Two characters but six bytes, which tells a prefix handled as bytes from one counted in
    // characters.
    QTest::newRow("utf-8") << QByteArray("用户");
    // Beyond what a fixed 64-byte composition could hold: kept whole.
    QTest::newRow("long") << QByteArray(100, 'p');
}

void TestHelpers::randomWithPrefix()
{
    QFETCH(QByteArray, prefix);
    const QByteArray result =
        QByteArray::fromStdString(GetRandomNumberWithPrefix(prefix.toStdString()));
    QVERIFY(result.startsWith(prefix));
    // Cut by bytes, as the prefix is measured: after 用户 the digits begin at index 6.
    const QString digits = QString::fromLatin1(result.mid(prefix.size()));
    // Accepts 0 or up to nine digits without a leading zero, that is 0 to 999999999, and nothing
    // after them.
    QVERIFY2(QRegularExpression("^(0|[1-9][0-9]{0,8})$").match(digits).hasMatch(),
             qPrintable(digits));
}

void TestHelpers::buttonChecked_data()
{
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<bool>("initially");
    QTest::addColumn<bool>("request");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<int>("toggles");

    // The last column is the number of toggled signals expected from the call: 1 when the state
    // changes, 0 when the button is already as requested.
    QTest::newRow("check") << true << false << true << true << 1;
    QTest::newRow("uncheck") << true << true << false << false << 1;
    QTest::newRow("already checked") << true << true << true << true << 0;
    QTest::newRow("already unchecked") << true << false << false << false << 0;
    // Qt ignores setChecked on a button that is not checkable, so the state stays false and no
    // signal comes, but the caption must still change.
    QTest::newRow("not checkable") << false << false << true << false << 0;
}

void TestHelpers::buttonChecked()
{
    QFETCH(bool, checkable);
    QFETCH(bool, initially);
    QFETCH(bool, request);
    QFETCH(bool, expected);
    QFETCH(int, toggles);

    QPushButton button(QStringLiteral("打开"));
    // Has to come before setChecked, which does nothing on a button that is not yet checkable.
    button.setCheckable(checkable);
    button.setChecked(initially);
    // Attached after the initial state is set; otherwise the rows that start checked would count
    // the toggle made by the setup.
    QSignalSpy toggled(&button, &QAbstractButton::toggled);
    // The caption must be set after the state, so a toggled handler that
    // sets its own caption is overridden.
    QString captionSeenOnToggle;
    connect(&button, &QAbstractButton::toggled, [&] { captionSeenOnToggle = button.text(); });

    ButtonChecked(&button, request, QStringLiteral("关闭"));

    QCOMPARE(button.isChecked(), expected);
    QCOMPARE(button.text(), QStringLiteral("关闭"));
    QCOMPARE(toggled.count(), toggles);
    // With no toggle the handler has not run and captionSeenOnToggle is still empty, so there is
    // nothing to compare.
    if (toggles)
        QCOMPARE(captionSeenOnToggle, QStringLiteral("打开"));
}

// New entries go to the end: the two items already in the list keep rows 0 and 1, and the added
// ones take rows 2 and 3.
void TestHelpers::listWidgetAddItem()
{
    QListWidget list;
    list.addItem(QStringLiteral("first"));
    list.addItem(QStringLiteral("second"));

    QListWidgetAddItem(&list, "Camera", "");
    QListWidgetAddItem(&list, "测试摄像头", "user#cam1");

    QCOMPARE(list.count(), 4);
    QListWidgetItem *camera = list.item(2);
    QCOMPARE(camera->text(), QStringLiteral("Camera"));
    const QVariant emptyId = camera->data(Qt::UserRole);
    // The type is checked as well as the text, because an invalid QVariant would also read as an
    // empty string. An empty id must be stored as a string, not left out.
    QCOMPARE(emptyId.type(), QVariant::String);
    QCOMPARE(emptyId.toString(), QString());
    QCOMPARE(list.item(3)->text(), QStringLiteral("测试摄像头"));
    QCOMPARE(list.item(3)->data(Qt::UserRole).toString(), QStringLiteral("user#cam1"));
    QCOMPARE(list.item(0)->text(), QStringLiteral("first"));
}

void TestHelpers::escapeForDisplay_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << QStringLiteral("htd12 张三") << QStringLiteral("htd12 张三");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("a\\nb");
    QTest::newRow("carriage return") << QStringLiteral("a\rb") << QStringLiteral("a\\rb");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
    QTest::newRow("vertical tab") << QStringLiteral("a\vb") << QStringLiteral("a\\vb");
    QTest::newRow("form feed") << QStringLiteral("a\fb") << QStringLiteral("a\\fb");
    QTest::newRow("next line") << QStringLiteral("a\u0085b") << QStringLiteral("a\\u0085b");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a\\u2028b");
    QTest::newRow("paragraph separator")
        << QStringLiteral("a\u2029b") << QStringLiteral("a\\u2029b");
    // The text document's frame markers: inserted as text, each starts a block.
    QTest::newRow("beginning of frame")
        << QStringLiteral("a\uFDD0b") << QStringLiteral("a\\uFDD0b");
    QTest::newRow("end of frame") << QStringLiteral("a\uFDD1b") << QStringLiteral("a\\uFDD1b");
    // The length is given because without it the text would end at the NUL and the row would test
    // only "a".
    QTest::newRow("nul") << QString::fromUtf8("a\0b", 3) << QStringLiteral("a\\u0000b");
    QTest::newRow("escape char") << QStringLiteral("\x1b[31m") << QStringLiteral("\\u001B[31m");
    QTest::newRow("delete") << QStringLiteral("a\x7f") << QStringLiteral("a\\u007F");
    QTest::newRow("right-to-left override")
        << QStringLiteral("rtl\u202Eexe.txt") << QStringLiteral("rtl\\u202Eexe.txt");
    QTest::newRow("embeddings and pop") << QStringLiteral("\u202A\u202B\u202C\u202D")
                                        << QStringLiteral("\\u202A\\u202B\\u202C\\u202D");
    QTest::newRow("isolates") << QStringLiteral("\u2066\u2067\u2068\u2069")
                              << QStringLiteral("\\u2066\\u2067\\u2068\\u2069");
    QTest::newRow("marks") << QStringLiteral("\u200E\u200F\u061C")
                           << QStringLiteral("\\u200E\\u200F\\u061C");
    // The literal is split because "\012" in one piece would be read as a single octal escape, a
    // line feed, and not as a NUL followed by 12.
    QTest::newRow("digit after escape") << QString::fromUtf8("\0"
                                                             "12",
                                                             3)
                                        << QStringLiteral("\\u000012");
    // Backslashes are not doubled. The escaped form of a line feed and a typed backslash with n
    // therefore look alike: the text is for showing, not for turning back.
    QTest::newRow("backslash kept") << QStringLiteral("C:\\dir\\n") << QStringLiteral("C:\\dir\\n");
    // A line feed in a name could otherwise start a new line in the pane that reads like the
    // console's own message of a successful join.
    QTest::newRow("forged join line") << QStringLiteral("htd1\n\"Room 加入 \" \"成功\"")
                                      << QStringLiteral("htd1\\n\"Room 加入 \" \"成功\"");
    // This character takes two UTF-16 units, a surrogate pair, and neither half may be escaped.
    QTest::newRow("emoji kept") << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F600");
}

void TestHelpers::escapeForDisplay()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);

    // The :: is needed because the slot of the same name hides the function inside this class.
    const QString escaped = ::escapeForDisplay(text);
    QCOMPARE(escaped, shown);
    // Escaping twice must change nothing, so a text that passes through two places which both
    // escape is still shown correctly. Leaving backslashes alone makes this possible.
    QCOMPARE(::escapeForDisplay(escaped), escaped);
    // As the pane and the lists lay it out: one line, no direction change.
    QTextDocument document;
    document.setPlainText(escaped);
    // setPlainText starts a new block at each line break it recognises, so a break that was not
    // escaped would give more than one block.
    QCOMPARE(document.blockCount(), 1);
    // At most 1 and not exactly 1, because a layout that has not been run yet has no lines.
    QCOMPARE(document.begin().layout()->lineCount() <= 1, true);
}

void TestHelpers::listWidgetAddItemExactId_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << QByteArray("Camera") << QByteArray("cam-1") << "Camera";
    QTest::newRow("empty id") << QByteArray("Camera") << QByteArray("") << "Camera";
    QTest::newRow("utf-8 name") << QByteArray("测试摄像头") << QByteArray("id") << "测试摄像头";
    // Nine bytes with a NUL at index 4. An id handled as a C string would come back as "user".
    QTest::newRow("nul inside id") << QByteArray("a") << QByteArray("user\0tail", 9) << "a";
    // The literal is split so that the e of exe is not taken as a further hex digit of \xae. The
    // three bytes are U+202E in UTF-8.
    QTest::newRow("bidi in name") << QByteArray("rtl\xe2\x80\xae"
                                                "exe.txt")
                                  << QByteArray("x") << "rtl\\u202Eexe.txt";
    QTest::newRow("break in name")
        << QByteArray("cam\nRoom 加入") << QByteArray("x") << "cam\\nRoom 加入";
    // These bytes are not valid UTF-8; converted to QString and back they would turn into
    // replacement characters, and the id would no longer match.
    QTest::newRow("not utf-8 id") << QByteArray("b") << QByteArray("\xff\xfe\x80", 3) << "b";
}

void TestHelpers::listWidgetAddItemExactId()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, id);
    QFETCH(QString, shown);

    QListWidget list;
    list.addItem(QStringLiteral("first"));
    QListWidgetAddItem(&list, name.toStdString(), id.toStdString());
    // A second id that equals the first up to its NUL stays a separate entry.
    const orvo::String cut(id.constData());
    // In the NUL row cut is "user" against the nine bytes of id. In the other rows the two ids are
    // equal, and the count of 3 shows that entries with the same id are not merged.
    QListWidgetAddItem(&list, name.toStdString(), cut);

    QCOMPARE(list.count(), 3);
    QCOMPARE(list.item(1)->text(), shown);
    QCOMPARE(QByteArray::fromStdString(QListWidgetItemId(list.item(1))), id);
    QCOMPARE(QByteArray::fromStdString(QListWidgetItemId(list.item(2))), QByteArray(cut.c_str()));
    // Items of the text form read back the same way.
    QListWidgetAddItem(&list, "c", "user#cam1");
    QCOMPARE(QListWidgetItemId(list.item(3)), orvo::String("user#cam1"));
    // A null item, which currentItem() returns for a list without a current entry, reads as an
    // empty id.
    QCOMPARE(QListWidgetItemId(nullptr), orvo::String());
}

void TestHelpers::userInfoForm()
{
    Dlg_UserInfo dialog(nullptr);
    QCOMPARE(dialog.objectName(), QStringLiteral("dlg_userInfo"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("用户信息"));
    QCOMPARE(dialog.size(), QSize(358, 208));
    // The limits in the captions are text only: in the row "long texts whole" 40 characters of
    // name and 150 of data come back uncut.
    QCOMPARE(dialog.findChild<QLabel *>("label")->text(), QStringLiteral("用户昵称[32]"));
    QCOMPARE(dialog.findChild<QLabel *>("label_2")->text(), QStringLiteral("用户数据[128]"));
    auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(buttons->geometry(), QRect(10, 170, 341, 32));
    auto *name = dialog.findChild<QLineEdit *>("edt_userName");
    QCOMPARE(name->text(), QStringLiteral("howtodo"));
    QCOMPARE(name->geometry(), QRect(150, 30, 161, 21));
    QCOMPARE(dialog.findChild<QTextEdit *>("edt_userData")->geometry(), QRect(150, 58, 161, 81));
}

// The ways a user can end the dialog. Ok must give Accepted, the other three Rejected.
enum class Finish { Ok, Cancel, Escape, Close };
// Lets a Finish be held in a QVariant, which the data table and QFETCH need.
Q_DECLARE_METATYPE(Finish)

void TestHelpers::userInfoDialog_data()
{
    QTest::addColumn<bool>("clearName");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QString>("dataHtml");
    QTest::addColumn<Finish>("finish");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("data");

    const QString longName(40, QChar(u'名'));
    const QString longData = QString(150, 'd');
    QTest::newRow("ok untouched") << false << QString() << QString() << Finish::Ok
                                  << int(QDialog::Accepted) << "howtodo"
                                  << "";
    QTest::newRow("ok empty name")
        << true << QString() << QString() << Finish::Ok << int(QDialog::Accepted) << ""
        << "";
    QTest::newRow("untrimmed name") << true << QStringLiteral(" 张三 ") << QString() << Finish::Ok
                                    << int(QDialog::Accepted) << QStringLiteral(" 张三 ") << "";
    QTest::newRow("long texts whole") << true << longName << longData << Finish::Ok
                                      << int(QDialog::Accepted) << longName << longData;
    QTest::newRow("formatting dropped") << false << QString() << "<b>bold</b> <i>text</i>"
                                        << Finish::Ok << int(QDialog::Accepted) << "howtodo"
                                        << "bold text";
    // After a rejection the fields can still be read and hold what was in them, here the preset
    // name. Only the result of exec() tells a caller whether to use them.
    QTest::newRow("cancel") << false << QString() << QString() << Finish::Cancel
                            << int(QDialog::Rejected) << "howtodo"
                            << "";
    QTest::newRow("escape") << false << QString() << QString() << Finish::Escape
                            << int(QDialog::Rejected) << "howtodo"
                            << "";
    QTest::newRow("close") << false << QString() << QString() << Finish::Close
                           << int(QDialog::Rejected) << "howtodo"
                           << "";
}

void TestHelpers::userInfoDialog()
{
    QFETCH(bool, clearName);
    QFETCH(QString, typedName);
    QFETCH(QString, dataHtml);
    QFETCH(Finish, finish);
    QFETCH(int, result);
    QFETCH(QString, name);
    QFETCH(QString, data);

    Dlg_UserInfo dialog(nullptr);
    // Has to be arranged before exec(), which does not return until the dialog has been closed;
    // the function runs inside it. Capturing by reference is fine for the same reason, as the
    // locals outlive the call.
    onNextModal([&](QWidget *shown) {
        QCOMPARE(shown, &dialog);
        auto *nameEdit = dialog.findChild<QLineEdit *>("edt_userName");
        if (clearName)
            nameEdit->clear();
        nameEdit->insert(typedName);
        // Set as HTML to stand for pasted formatted text; getUserData must return the words
        // without the tags.
        if (!dataHtml.isEmpty())
            dialog.findChild<QTextEdit *>("edt_userData")->setHtml(dataHtml);
        auto *buttons = dialog.findChild<QDialogButtonBox *>("buttonBox");
        switch (finish) {
        case Finish::Ok:
            buttons->button(QDialogButtonBox::Ok)->click();
            break;
        case Finish::Cancel:
            buttons->button(QDialogButtonBox::Cancel)->click();
            break;
        case Finish::Escape:
            // The key goes to the line edit, which leaves Escape to its parent, and QDialog then
            // rejects.
            QTest::keyClick(nameEdit, Qt::Key_Escape);
            break;
        case Finish::Close:
            // Closing a visible QDialog counts as a rejection, so exec() returns Rejected here as
            // well.
            dialog.close();
            break;
        }
    });
    QCOMPARE(dialog.exec(), result);
    QCOMPARE(dialog.getUserName(), name);
    QCOMPARE(dialog.getUserData(), data);

    // True for the row "ok empty name" alone. showUserNameEmpty is then called on the closed
    // dialog and must neither open a window nor show the dialog again.
    if (name.isEmpty() && result == QDialog::Accepted) {
        const QWidgetList before = QApplication::topLevelWidgets();
        dialog.showUserNameEmpty();
        // Lets a window opened through the event queue appear before the lists are compared.
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::topLevelWidgets(), before);
        QVERIFY(!dialog.isVisible());
        QVERIFY(!QApplication::activeModalWidget());
    }
}

QTEST_MAIN(TestHelpers)
#include "tst_helpers.moc"
