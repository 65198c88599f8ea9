#pragma once

// Qt Multimedia plays through its FFmpeg backend: the choice is made through the environment and
// must happen before the application object exists.

namespace vardel {

// Sets QT_MEDIA_BACKEND to "ffmpeg" for this process. Call first thing in main.
void selectMediaBackend();

}  // namespace vardel
