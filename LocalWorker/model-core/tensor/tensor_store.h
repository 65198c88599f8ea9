#pragma once
// The tensors of one loaded component by name, as mapped from its safetensors shards.

#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <string>

#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace lumagen {

class TensorStore {
public:
  TensorStore() = default;
  explicit TensorStore(std::map<std::string, StoredTensor> tensors) : tensors_(std::move(tensors)) {}

  // The tensor of that name. A name the loader's checks guaranteed cannot be missing: a miss is a
  // programming error (std::logic_error naming the tensor).
  const at::Tensor& at(const std::string& name) const;
  bool contains(const std::string& name) const { return tensors_.contains(name); }
  size_t size() const { return tensors_.size(); }
  const std::map<std::string, StoredTensor>& tensors() const { return tensors_; }

  // Bytes of all tensors.
  int64_t byteCount() const;
  // Reads every page of every tensor once, so that mapped weights are resident before the first
  // product needs them (the products then never wait for the disk).
  void touchAll() const;
  // Gives back the resident pages of the tensors mapped from their files, for a component not needed
  // for a while (the text encoder once the prompt is encoded, the transformer during the decode): the
  // pages leave the process but stay in the page cache, so the next use maps them again without
  // reading the disk. Tensors held in memory of their own (copies, pages written to) keep their pages.
  void releaseResidentPages() const;
  // Bytes of the whole pages inside the tensors that the process has in memory now (mapped from the
  // file or its own); 0 where the process's page map cannot be read.
  int64_t residentBytes() const;

private:
  std::map<std::string, StoredTensor> tensors_;
};

}  // namespace lumagen
