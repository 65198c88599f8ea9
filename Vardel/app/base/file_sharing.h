#pragma once

// What the desktop offers for files without a window of its own: their paths on the clipboard,
// and the file manager showing them. The share button's menu and the windows' commands use these.

#include <filesystem>
#include <vector>

namespace vardel {

using FileList = std::vector<std::filesystem::path>;

// Puts the paths on the clipboard as text (one a line) and as a URI list; true when it holds them.
bool copyFilePaths(const FileList& files);

// Shows the files selected in the desktop's file manager (org.freedesktop.FileManager1 over the
// session bus), else opens the folder of the first file.
void revealInFileManager(const FileList& files);

}  // namespace vardel
