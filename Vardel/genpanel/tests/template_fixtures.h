#pragma once

// Templates the panel's tests fill: built in code so each test shows the parameters it depends on.

#include "Vardel/generation/workflow_template.h"

#include <string>

namespace vardel::test {

using V = comfyui::AnyCodableValue;

inline V link(const char* node, int output) { return V(V::Array{V(node), V(output)}); }

inline TemplateParameter parameter(std::string id, std::string field, ParameterType type, V value = V(),
                                   std::optional<PromptRole> role = std::nullopt, std::string node = "3") {
    TemplateParameter p;
    p.id = id;
    p.label = id;
    p.nodeID = std::move(node);
    p.fieldName = std::move(field);
    p.type = std::move(type);
    p.defaultValue = std::move(value);
    p.role = role;
    return p;
}

inline ParameterType textType() { return ParameterType::of(ParameterType::Kind::text); }
inline ParameterType ofKind(ParameterType::Kind kind) { return ParameterType::of(kind); }

// A text-to-image graph that can be rewritten to start from an image (one empty latent, a VAE
// decode with a vae link, no LoadImage), with the parameters given.
inline WorkflowTemplate imageTemplate(std::string id, std::vector<TemplateParameter> parameters) {
    WorkflowTemplate t;
    t.id = id;
    t.name = id;
    comfyui::ComfyUIGraph& g = t.workflow;
    g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V("base.safetensors")}}};
    g["5"] = {"EmptyLatentImage", {{"width", V(64)}, {"height", V(48)}, {"batch_size", V(1)}}};
    g["6"] = {"CLIPTextEncode", {{"text", V("")}, {"clip", link("4", 1)}}};
    g["7"] = {"CLIPTextEncode", {{"text", V("")}, {"clip", link("4", 1)}}};
    g["3"] = {"KSampler",
              {{"model", link("4", 0)}, {"seed", V(0)}, {"steps", V(3)}, {"cfg", V(7.0)},
               {"sampler_name", V("euler")}, {"scheduler", V("normal")}, {"positive", link("6", 0)},
               {"negative", link("7", 0)}, {"latent_image", link("5", 0)}, {"denoise", V(1.0)}}};
    g["8"] = {"VAEDecode", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}};
    g["9"] = {"SaveImage", {{"images", link("8", 0)}, {"filename_prefix", V("ComfyUI")}}};
    t.parameters = std::move(parameters);
    return t;
}

// The same graph already loading an image: no rewrite is possible.
inline WorkflowTemplate loadImageTemplate(std::string id, std::vector<TemplateParameter> parameters) {
    WorkflowTemplate t = imageTemplate(std::move(id), std::move(parameters));
    t.workflow["10"] = {"LoadImage", {{"image", V("in.png")}}};
    return t;
}

}  // namespace vardel::test
