#pragma once

// A request to the viewer to step to the next or the previous item. The serial grows with every
// request, so that two equal steps in a row are still two requests.

namespace vardel {

struct ViewerStepRequest {
    int serial = 0;
    bool forward = true;
    friend bool operator==(const ViewerStepRequest&, const ViewerStepRequest&) = default;
};

}  // namespace vardel
