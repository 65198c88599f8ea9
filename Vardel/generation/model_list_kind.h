#pragma once

#include <string_view>

namespace vardel {

// One of a ComfyUI server's model lists, which a form field can be filled from (in this order).
enum class ModelListKind { checkpoint, diffusionModel, sampler, scheduler, weightDtype, clipModel, vae };

// What the list holds, in the plural: "checkpoints", "diffusion models", ...
constexpr std::string_view modelListNoun(ModelListKind kind) {
    switch (kind) {
    case ModelListKind::checkpoint: return "checkpoints";
    case ModelListKind::diffusionModel: return "diffusion models";
    case ModelListKind::sampler: return "samplers";
    case ModelListKind::scheduler: return "schedulers";
    case ModelListKind::weightDtype: return "weight dtypes";
    case ModelListKind::clipModel: return "CLIP models";
    case ModelListKind::vae: return "VAEs";
    }
    return "models";
}

}  // namespace vardel
