#pragma once

// The PNG text chunks a local result carries, computed here and written by the worker: the
// settings text under "parameters", a JSON object of the settings under "vardel", and the XMP
// packet that marks the image as AI generated under "XML:com.adobe.xmp".

#include "Vardel/local/local_generation_request.h"

#include <map>
#include <string>

namespace vardel {

std::map<std::string, std::string> localResultTextChunks(const LocalGenerationRequest& request,
                                                         const std::string& runtimeLabel);

}  // namespace vardel
