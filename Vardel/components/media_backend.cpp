#include "Vardel/components/media_backend.h"

#include <QByteArray>
#include <QtGlobal>

namespace vardel {

void selectMediaBackend() { qputenv("QT_MEDIA_BACKEND", "ffmpeg"); }

}  // namespace vardel
