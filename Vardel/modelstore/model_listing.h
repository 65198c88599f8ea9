#pragma once

// The store's read side over plain inputs: the order in which models are listed, and which blobs a
// removal must keep because another model still needs them.

#include "Vardel/modelstore/local_model_state.h"
#include "Vardel/modelstore/model_files.h"

#include <QString>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vardel {

// The order of file names in a file manager: case-insensitive, numbers inside names compared by
// value ("Model 2" before "Model 10"), in the user's locale.
bool localizedStandardLess(const QString& a, const QString& b);

// Sorts entries by the display name that name gives, stably: equal names keep their order.
template <typename T>
void sortByDisplayName(std::vector<T>& entries, const std::function<QString(const T&)>& name)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const T& a, const T& b) { return localizedStandardLess(name(a), name(b)); });
}

// The digests that removing the model removedID must keep: every file of every other catalogue
// model that is ready, has an operation under way (downloading, importing, verifying, converting,
// validating), or is reserved or used by a generation job (reservedOrInUse).
std::set<std::string> blobsToKeep(const std::vector<CatalogueModel>& catalogue, const std::string& removedID,
                                  const std::map<std::string, LocalModelState>& states,
                                  const std::set<std::string>& reservedOrInUse);

}  // namespace vardel
