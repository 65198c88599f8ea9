#pragma once

#include "metadata/extracted_media_metadata.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

// The generator parsers. Each takes the text (or JSON object) a generator stored and the record
// being built, and returns the record with its generation fields replaced. They are pure, keep no
// state, never throw and never write `sourcePlatform` or any media field (size, aspect ratio,
// duration, frame rate, codec); the caller sets the platform.
namespace provenix::FormatParsers {

// ---- Seeds -------------------------------------------------------------------------------------

// Seed text of a JSON value (nullptr = no value): integers in decimal (signed, or unsigned up to
// 2^64-1), text unchanged, other finite numbers in [-2^63, 2^64) truncated toward zero; "" else.
std::string stringValue(const nlohmann::json* value);

// ---- ComfyUI API prompt graph ------------------------------------------------------------------

// True when the text is a JSON object holding at least one node (an object member with a text
// "class_type"), directly or under a "prompt" wrapper (object, or JSON text starting with "{").
bool isComfyUIPrompt(std::string_view text);

// Reads the graph (bare or wrapped under "prompt") and fills prompt, negativePrompt, model,
// sampler, scheduler, steps, guidanceScale, denoise and seed as far as the graph holds them.
// Text that is not a JSON object returns the record unchanged.
ExtractedMediaMetadata parseComfyUI(std::string_view text, ExtractedMediaMetadata record);

// The graph found under the object's "prompt" member (an object, or JSON text starting with "{"),
// when it holds at least one node.
std::optional<nlohmann::json> promptGraph(const nlohmann::json& object);

// ---- Automatic1111 text, SwarmUI and Fooocus JSON ----------------------------------------------

// Prompt, optional "Negative prompt: " part and the last line holding "Steps:".
ExtractedMediaMetadata parseAutomatic1111(std::string_view text, ExtractedMediaMetadata record);

// `parameters` is the "sui_image_params" object.
ExtractedMediaMetadata parseSwarmUI(const nlohmann::json& parameters, ExtractedMediaMetadata record);

// `parameters` is the whole Fooocus object (the one holding "base_model").
ExtractedMediaMetadata parseFooocus(const nlohmann::json& parameters, ExtractedMediaMetadata record);

// ---- InvokeAI ----------------------------------------------------------------------------------

// "invokeai_metadata": a JSON object with at least one of "positive_prompt", "negative_prompt",
// "model", "cfg_scale", "seed".
bool isInvokeAIMetadata(std::string_view text);
ExtractedMediaMetadata parseInvokeAI(std::string_view text, ExtractedMediaMetadata record);

// "sd-metadata": a JSON object whose "image" member is an object.
bool isLegacyInvokeAIMetadata(std::string_view text);
ExtractedMediaMetadata parseLegacyInvokeAI(std::string_view text, ExtractedMediaMetadata record);

// ---- Midjourney --------------------------------------------------------------------------------

// "Description" text: prompt, " --" flags (v/version, niji set the model), optional "Job ID:".
ExtractedMediaMetadata parseMidjourney(std::string_view text, ExtractedMediaMetadata record);

}  // namespace provenix::FormatParsers
