/*
 * Builds the state values the interface shows and tells which kinds mean work in progress. Each
 * factory starts from a default state and sets only the fields its kind uses, so the rest stay
 * zero, empty or false and do not disturb the defaulted comparison.
 */
#include "Vardel/modelstore/local_model_state.h"

namespace vardel {

namespace {
LocalModelState progress(LocalModelState::Kind kind, std::int64_t completed, std::int64_t total)
{
    LocalModelState state;
    state.kind = kind;
    state.completedBytes = completed;
    state.totalBytes = total;
    return state;
}
}  // namespace

LocalModelState LocalModelState::notInstalled(std::int64_t resumableBytes)
{
    LocalModelState state;
    state.resumableBytes = resumableBytes;
    return state;
}
LocalModelState LocalModelState::downloading(std::int64_t c, std::int64_t t) { return progress(Kind::downloading, c, t); }
LocalModelState LocalModelState::importing(std::int64_t c, std::int64_t t) { return progress(Kind::importing, c, t); }
LocalModelState LocalModelState::verifying(std::int64_t c, std::int64_t t) { return progress(Kind::verifying, c, t); }
LocalModelState LocalModelState::converting(std::int64_t c, std::int64_t t) { return progress(Kind::converting, c, t); }
// pinnedVersionGone stays false here; a caller that knows the pinned version is gone has to set it
// on the result.
LocalModelState LocalModelState::failed(std::string message, std::int64_t resumableBytes) {
    LocalModelState state;
    state.kind = Kind::failed;
    state.message = std::move(message);
    state.resumableBytes = resumableBytes;
    return state;
}
LocalModelState LocalModelState::validating()
{
    LocalModelState state;
    state.kind = Kind::validating;
    return state;
}
LocalModelState LocalModelState::ready()
{
    LocalModelState state;
    state.kind = Kind::ready;
    return state;
}

bool LocalModelState::isBusy() const
{
    switch (kind) {
    case Kind::downloading:
    case Kind::importing:
    case Kind::verifying:
    case Kind::converting:
    case Kind::validating:
        return true;
    // notInstalled, failed and ready end here, and so would a kind added later: a new kind of work
    // needs its own case above.
    default:
        return false;
    }
}

}  // namespace vardel
