// The two templates that ship with the application: text to image with an SDXL checkpoint and
// with a Flux diffusion model.

#include "Vardel/generation/workflow_template.h"

namespace vardel {

namespace {

using comfyui::AnyCodableValue;
using comfyui::ComfyUINode;
using Kind = ParameterType::Kind;

AnyCodableValue link(const char* node, int output) { return AnyCodableValue::Array{node, output}; }

TemplateParameter parameter(const char* id, const char* label, const char* node, const char* field, ParameterType type,
                            AnyCodableValue defaultValue) {
    return TemplateParameter{id, label, node, field, std::move(type), std::move(defaultValue), std::nullopt};
}

// The parameters both graphs share, in their order: the latent's size, the sampler node's settings
// (with the guidance label, bound and default and the sampler and scheduler of each model family),
// the batch size and the file-name prefix of the save node.
void appendSamplingParameters(std::vector<TemplateParameter>& parameters, const char* cfgLabel, double cfgMax,
                              double cfgDefault, const char* sampler, const char* scheduler) {
    const std::vector<TemplateParameter> shared = {
        parameter("width", "Width", "5", "width", ParameterType::integer(64, 4096), 1024),
        parameter("height", "Height", "5", "height", ParameterType::integer(64, 4096), 1024),
        parameter("steps", "Steps", "3", "steps", ParameterType::integer(1, 150), 20),
        parameter("cfg", cfgLabel, "3", "cfg", ParameterType::number(1.0, cfgMax), cfgDefault),
        parameter("seed", "Seed", "3", "seed", ParameterType::of(Kind::seed), 0),
        parameter("sampler", "Sampler", "3", "sampler_name", ParameterType::of(Kind::sampler), sampler),
        parameter("scheduler", "Scheduler", "3", "scheduler", ParameterType::of(Kind::scheduler), scheduler),
        parameter("denoise", "Denoise", "3", "denoise", ParameterType::number(0.0, 1.0), 1.0),
        parameter("batch_size", "Batch Size", "5", "batch_size", ParameterType::integer(1, 16), 1),
        parameter("filename_prefix", "Filename Prefix", "9", "filename_prefix", ParameterType::of(Kind::string),
                  "Vardel"),
    };
    parameters.insert(parameters.end(), shared.begin(), shared.end());
}

WorkflowTemplate makeSDXL() {
    WorkflowTemplate t;
    t.id = "builtin.txt2img.sdxl";
    t.name = "Text to Image (SDXL)";
    t.description = "Generate an image from a text prompt using SDXL";
    t.isBuiltIn = true;
    t.parameters = {
        parameter("prompt", "Prompt", "6", "text", ParameterType::of(Kind::text), ""),
        parameter("negative_prompt", "Negative Prompt", "7", "text", ParameterType::of(Kind::text), ""),
        parameter("checkpoint", "Checkpoint", "4", "ckpt_name", ParameterType::of(Kind::checkpoint),
                  "sd_xl_base_1.0.safetensors"),
    };
    appendSamplingParameters(t.parameters, "CFG Scale", 30.0, 7.0, "euler_ancestral", "normal");
    t.workflow = {
        {"3", ComfyUINode{"KSampler",
                          {{"seed", 0}, {"steps", 20}, {"cfg", 7.0}, {"sampler_name", "euler_ancestral"},
                           {"scheduler", "normal"}, {"denoise", 1.0}, {"model", link("4", 0)},
                           {"positive", link("6", 0)}, {"negative", link("7", 0)}, {"latent_image", link("5", 0)}}}},
        {"4", ComfyUINode{"CheckpointLoaderSimple", {{"ckpt_name", "sd_xl_base_1.0.safetensors"}}}},
        {"5", ComfyUINode{"EmptyLatentImage", {{"width", 1024}, {"height", 1024}, {"batch_size", 1}}}},
        {"6", ComfyUINode{"CLIPTextEncode", {{"text", ""}, {"clip", link("4", 1)}}}},
        {"7", ComfyUINode{"CLIPTextEncode", {{"text", ""}, {"clip", link("4", 1)}}}},
        {"8", ComfyUINode{"VAEDecode", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}}},
        {"9", ComfyUINode{"SaveImage", {{"filename_prefix", "Vardel"}, {"images", link("8", 0)}}}},
    };
    return t;
}

WorkflowTemplate makeFlux() {
    WorkflowTemplate t;
    t.id = "builtin.txt2img.flux";
    t.name = "Text to Image (Flux)";
    t.description = "Generate an image from a text prompt using Flux";
    t.isBuiltIn = true;
    t.parameters = {
        parameter("prompt", "Prompt", "6", "text", ParameterType::of(Kind::text), ""),
        parameter("unet", "Diffusion Model", "10", "unet_name", ParameterType::of(Kind::diffusionModel),
                  "flux1-dev.safetensors"),
        parameter("weight_dtype", "Weight Precision", "10", "weight_dtype", ParameterType::of(Kind::weightDtype),
                  "fp8_e4m3fn"),
        parameter("clip_name1", "CLIP Model 1", "11", "clip_name1", ParameterType::of(Kind::clipModel),
                  "t5xxl_fp16.safetensors"),
        parameter("clip_name2", "CLIP Model 2", "11", "clip_name2", ParameterType::of(Kind::clipModel),
                  "clip_l.safetensors"),
        parameter("vae", "VAE", "12", "vae_name", ParameterType::of(Kind::vae), "ae.safetensors"),
    };
    appendSamplingParameters(t.parameters, "Guidance", 10.0, 1.0, "euler", "simple");
    t.workflow = {
        {"3", ComfyUINode{"KSampler",
                          {{"seed", 0}, {"steps", 20}, {"cfg", 1.0}, {"sampler_name", "euler"},
                           {"scheduler", "simple"}, {"denoise", 1.0}, {"model", link("10", 0)},
                           {"positive", link("6", 0)}, {"negative", link("7", 0)}, {"latent_image", link("5", 0)}}}},
        {"5", ComfyUINode{"EmptySD3LatentImage", {{"width", 1024}, {"height", 1024}, {"batch_size", 1}}}},
        {"6", ComfyUINode{"CLIPTextEncode", {{"text", ""}, {"clip", link("11", 0)}}}},
        {"7", ComfyUINode{"CLIPTextEncode", {{"text", ""}, {"clip", link("11", 0)}}}},
        {"8", ComfyUINode{"VAEDecode", {{"samples", link("3", 0)}, {"vae", link("12", 0)}}}},
        {"9", ComfyUINode{"SaveImage", {{"filename_prefix", "Vardel"}, {"images", link("8", 0)}}}},
        {"10", ComfyUINode{"UNETLoader", {{"unet_name", "flux1-dev.safetensors"}, {"weight_dtype", "fp8_e4m3fn"}}}},
        {"11", ComfyUINode{"DualCLIPLoader",
                           {{"clip_name1", "t5xxl_fp16.safetensors"}, {"clip_name2", "clip_l.safetensors"},
                            {"type", "flux"}}}},
        {"12", ComfyUINode{"VAELoader", {{"vae_name", "ae.safetensors"}}}},
    };
    return t;
}

}  // namespace

const std::vector<WorkflowTemplate>& WorkflowTemplate::builtIns() {
    // A function-local static: made once, safely, on first use from any thread.
    static const std::vector<WorkflowTemplate> templates{makeSDXL(), makeFlux()};
    return templates;
}

const WorkflowTemplate& WorkflowTemplate::textToImageSDXL() { return builtIns()[0]; }
const WorkflowTemplate& WorkflowTemplate::textToImageFlux() { return builtIns()[1]; }

}  // namespace vardel
