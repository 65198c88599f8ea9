#pragma once

// The record of one media in a context, when it is there and neither deleted nor released; a lookup
// that fails is logged and answers none.

#include <QUuid>

#include <memory>

namespace vardel {

class MediaEntity;
class ObjectContext;

std::shared_ptr<MediaEntity> liveMediaRecord(ObjectContext& context, const QUuid& id);

}  // namespace vardel
