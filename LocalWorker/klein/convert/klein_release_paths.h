#pragma once

// The files an official FLUX.2 klein 9B release must hold to be converted, as the release lays them
// out. One list for the worker, which converts them, and for the program, which reads the hub's
// listing of them before it starts a conversion. Header-only: the program links nothing of the
// worker's.

#include <string>
#include <vector>

namespace lumagen {

inline std::vector<std::string> kleinReleaseRequiredPaths() {
  return {"model_index.json",
          "transformer/config.json",
          "transformer/diffusion_pytorch_model.safetensors.index.json",
          "transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
          "transformer/diffusion_pytorch_model-00002-of-00002.safetensors",
          "text_encoder/config.json",
          "text_encoder/model.safetensors.index.json",
          "text_encoder/model-00001-of-00004.safetensors",
          "text_encoder/model-00002-of-00004.safetensors",
          "text_encoder/model-00003-of-00004.safetensors",
          "text_encoder/model-00004-of-00004.safetensors",
          "vae/config.json",
          "vae/diffusion_pytorch_model.safetensors",
          "tokenizer/tokenizer.json",
          "tokenizer/chat_template.jinja"};
}

}  // namespace lumagen
