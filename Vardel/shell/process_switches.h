#pragma once

// The image and video libraries' process-wide settings that the program (not the libraries
// themselves) decides: libvips' warnings go to the log, libvips refuses its loaders that are not
// safe for untrusted files (the rare formats that are only sniffed from their content), and
// FFmpeg logs only errors, into the application's log. Called once, before any file is read.

namespace vardel {

void applyProcessSwitches();

}  // namespace vardel
