#ifndef TOGGLE_H
#define TOGGLE_H

#include <QAbstractButton>
#include <QSignalBlocker>
#include <QString>

#include "log2ui.h"

// Shows a toggle's state with the caption that names the next action. The
// toggled signal is blocked: showing what the engine has (after an outcome,
// a refusal or a reset) is never a new request.
inline void SetToggle(QAbstractButton *btn, bool checked, const QString &checkedText,
                      const QString &uncheckedText)
{
    const QSignalBlocker blocker(btn);
    ButtonChecked(btn, checked, checked ? checkedText : uncheckedText);
}

#endif
