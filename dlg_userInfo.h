#ifndef DLG_USERINFO_H
#define DLG_USERINFO_H

#include "ui_dlg_userInfo.h"

#include <QDialog>
#include <QString>

// Asks for the nickname and user data to join a room with.
class Dlg_UserInfo : public QDialog
{
    Q_OBJECT
public:
    explicit Dlg_UserInfo(QWidget *parent);

    QString getUserName() const;
    QString getUserData() const;
    void showUserNameEmpty();

private:
    Ui::dlg_userInfo ui;
};

#endif
