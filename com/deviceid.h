#ifndef DEVICEID_H
#define DEVICEID_H

#include <QList>
#include <QListWidget>
#include <QListWidgetItem>

#include "log2ui.h"
#include "lyn_types.h"

// Device lists keep each device's id as the item's user-role data, byte for
// byte; these are the one way the panels read it back and find an item by it.

inline orvo::DeviceId ItemDeviceId(const QListWidgetItem *item)
{
    return QListWidgetItemId(item);
}

// The id of the first selected item; empty when nothing is selected.
inline orvo::DeviceId SelectedDeviceId(const QListWidget *list)
{
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty())
        return orvo::DeviceId();
    return ItemDeviceId(selected.first());
}

// The first row whose item holds `id`, or -1.
inline int DeviceRow(const QListWidget *list, const orvo::DeviceId &id)
{
    for (int row = 0; row < list->count(); ++row) {
        if (ItemDeviceId(list->item(row)) == id)
            return row;
    }
    return -1;
}

#endif
