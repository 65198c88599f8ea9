#pragma once

// Every keyboard shortcut of the application, defined once. Menus, buttons and the hints that
// name a shortcut all read these constants, so the text beside a control always matches the key
// that triggers it. The keys are the Linux desktop's: Command becomes Ctrl, Option becomes Alt,
// and Control with Command becomes Ctrl+Alt (no shortcut uses both with one key, and shifted
// digits differ between keyboard layouts); Help is F1 and Back is Alt+Left. Quit, Close Window
// and Settings have the desktop's usual keys. The constants are constant-initialised, so they
// are usable from any thread and from any static initialiser.

#include "Vardel/app/base/app_shortcut.h"

#include <array>

namespace vardel {

struct AppShortcuts {
    static constexpr Qt::KeyboardModifiers none{};
    static constexpr Qt::KeyboardModifiers ctrl{Qt::ControlModifier};
    static constexpr Qt::KeyboardModifiers alt{Qt::AltModifier};
    static constexpr Qt::KeyboardModifiers ctrlAlt{Qt::ControlModifier | Qt::AltModifier};
    static constexpr Qt::KeyboardModifiers ctrlShift{Qt::ControlModifier | Qt::ShiftModifier};

    static constexpr AppShortcut openFolder{Qt::Key_O, ctrl};
    static constexpr AppShortcut rescanFolder{Qt::Key_R, ctrl};
    static constexpr AppShortcut projectPicker{Qt::Key_0, ctrl};
    static constexpr AppShortcut find{Qt::Key_F, ctrl};
    static constexpr AppShortcut back{Qt::Key_Left, alt};
    static constexpr AppShortcut viewAsGrid{Qt::Key_1, ctrl};
    static constexpr AppShortcut viewAsList{Qt::Key_2, ctrl};
    static constexpr AppShortcut toggleFilters{Qt::Key_F, ctrlAlt};
    static constexpr AppShortcut toggleMetadata{Qt::Key_I, ctrlAlt};
    static constexpr AppShortcut showGeneration{Qt::Key_G, ctrlAlt};
    static constexpr AppShortcut toggleSelectMode{Qt::Key_S, ctrlAlt};
    static constexpr AppShortcut toggleOriginalSize{Qt::Key_O, ctrlAlt};
    static constexpr AppShortcut toggleFilmstrip{Qt::Key_B, ctrlAlt};
    static constexpr AppShortcut toggleInspector{Qt::Key_0, ctrlAlt};
    static constexpr AppShortcut showHistory{Qt::Key_H, ctrlShift};
    static constexpr AppShortcut generate{Qt::Key_Return, ctrl};
    static constexpr AppShortcut librarySection{Qt::Key_1, ctrlAlt};
    static constexpr AppShortcut generateSection{Qt::Key_2, ctrlAlt};
    static constexpr AppShortcut copyPrompt{Qt::Key_C, ctrlShift};
    static constexpr AppShortcut zoomIn{Qt::Key_Equal, ctrl};
    static constexpr AppShortcut zoomOut{Qt::Key_Minus, ctrl};
    static constexpr AppShortcut toggleDuplicates{Qt::Key_D, ctrlShift};
    static constexpr AppShortcut quickLook{Qt::Key_Space, none};
    static constexpr AppShortcut help{Qt::Key_F1, none};
    static constexpr AppShortcut exportItems{Qt::Key_E, ctrlShift};
    static constexpr AppShortcut previousImage{Qt::Key_Left, ctrl};
    static constexpr AppShortcut nextImage{Qt::Key_Right, ctrl};
    static constexpr AppShortcut quit{Qt::Key_Q, ctrl};
    static constexpr AppShortcut closeWindow{Qt::Key_W, ctrl};
    static constexpr AppShortcut settings{Qt::Key_Comma, ctrl};

    // Every constant, for checks that no two collide.
    static constexpr std::array all{
        openFolder,
        rescanFolder,
        projectPicker,
        find,
        back,
        viewAsGrid,
        viewAsList,
        toggleFilters,
        toggleMetadata,
        showGeneration,
        toggleSelectMode,
        toggleOriginalSize,
        toggleFilmstrip,
        toggleInspector,
        showHistory,
        generate,
        librarySection,
        generateSection,
        copyPrompt,
        zoomIn,
        zoomOut,
        toggleDuplicates,
        quickLook,
        help,
        exportItems,
        previousImage,
        nextImage,
        quit,
        closeWindow,
        settings};
};

}  // namespace vardel
