#pragma once

// The width rules of the start window's project area.

namespace vardel {

inline constexpr int pickerMinimumContentWidth = 400;
inline constexpr int pickerMaximumContentWidth = 1080;
inline constexpr int projectCardMinimumWidth = 220;
inline constexpr int projectCardMaximumWidth = 340;
inline constexpr int projectGridSpacing = 16;

// The content column: the offered width kept between 400 and 1080.
int pickerContentWidth(int offered);
// Grid columns for the grid's own width: the cards are at least 220 wide with 16 between them
// (455 counts 1, 456 counts 2); at least 1.
int gridColumnCount(int width);

}  // namespace vardel
