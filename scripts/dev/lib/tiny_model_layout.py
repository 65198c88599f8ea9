"""Lays lumagen's tiny random Z-Image model (as vardel_local_tiny_models writes it) out as the
catalogue's eleven files: each part's one shard becomes "0.safetensors", the text encoder and the
transformer get a second shard holding a tensor no index names, and the tokenizer its two small files.

    python3 tiny_model_layout.py TINY_FOLDER MODEL_FOLDER
"""
import json
import os
import shutil
import struct
import sys

FILES = ["text_encoder/0.safetensors", "text_encoder/1.safetensors", "text_encoder/model.safetensors.index.json",
         "tokenizer/chat_template.jinja", "tokenizer/tokenizer.json", "tokenizer/tokenizer_config.json",
         "transformer/0.safetensors", "transformer/1.safetensors", "transformer/model.safetensors.index.json",
         "vae/0.safetensors", "vae/model.safetensors.index.json"]


def lay_out(tiny, model):
    shutil.copytree(tiny, model)
    header = json.dumps({"unused": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}, separators=(",", ":"))
    header += " " * (-len(header) % 8)
    unused = struct.pack("<Q", len(header)) + header.encode() + bytes(4)
    for part in ("text_encoder", "transformer", "vae"):
        folder = os.path.join(model, part)
        os.rename(os.path.join(folder, "model-00001-of-00001.safetensors"), os.path.join(folder, "0.safetensors"))
        index_path = os.path.join(folder, "model.safetensors.index.json")
        with open(index_path) as f:
            index = json.load(f)
        index["weight_map"] = {name: "0.safetensors" for name in index["weight_map"]}
        with open(index_path, "w") as f:
            json.dump(index, f)
        if part != "vae":
            with open(os.path.join(folder, "1.safetensors"), "wb") as f:
                f.write(unused)
    with open(os.path.join(model, "tokenizer", "chat_template.jinja"), "w") as f:
        f.write("{{ messages }}")
    with open(os.path.join(model, "tokenizer", "tokenizer_config.json"), "w") as f:
        f.write("{}")
    missing = [path for path in FILES if not os.path.isfile(os.path.join(model, path))]
    if missing:
        sys.exit("tiny_model_layout: the tiny model lacks " + ", ".join(missing))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    lay_out(sys.argv[1], sys.argv[2])
