#pragma once

namespace vardel {

// One of a ComfyUI server's model lists, which a form field can be filled from (in this order).
enum class ModelListKind { checkpoint, diffusionModel, sampler, scheduler, weightDtype, clipModel, vae };

}  // namespace vardel
