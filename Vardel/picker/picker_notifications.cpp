#include "Vardel/picker/picker_notifications.h"

namespace vardel {

PickerNotifications& PickerNotifications::shared() {
    static PickerNotifications* notifications = new PickerNotifications;
    return *notifications;
}

}  // namespace vardel

#include "moc_picker_notifications.cpp"
