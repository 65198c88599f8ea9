#include "Vardel/picker/picker_content.h"
#include "Vardel/shell/vardel_main.h"

int main(int argc, char** argv) { return vardel::runVardel(argc, argv, vardel::projectPickerContent()); }
