// The meta-object code of ShellNotifications, whose members are all in its header.
#include "Vardel/app/shell_notifications.h"

#include "moc_shell_notifications.cpp"
