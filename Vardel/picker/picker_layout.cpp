#include "Vardel/picker/picker_layout.h"

#include <algorithm>

namespace vardel {

int pickerContentWidth(int offered) {
    return std::clamp(offered, pickerMinimumContentWidth, pickerMaximumContentWidth);
}

int gridColumnCount(int width) {
    if (width <= 0) return 1;
    return std::max(1, (width + projectGridSpacing) / (projectCardMinimumWidth + projectGridSpacing));
}

}  // namespace vardel
