#include "Vardel/picker/picker_content.h"
#include "Vardel/shell/vardel_main.h"
#include "Vardel/window/views/project_window_content.h"

int main(int argc, char** argv) {
    // The areas that build the window's sidebar, grid, filmstrip, viewer and inspector set their
    // factories in parts; the window shows a placeholder for each one left empty.
    vardel::ProjectWindowParts parts;
    return vardel::runVardel(argc, argv, vardel::projectPickerContent(), vardel::projectWindowContent(std::move(parts)));
}
