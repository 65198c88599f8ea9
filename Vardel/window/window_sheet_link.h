#pragma once

// The window's side of a sheet that acts on the selection (export, upscale): whether anything is
// selected, the records the sheet acts on, one record as the window's selection knows it (else as
// the store holds it), several records read from the store, the display order, the active project
// and its folder, and the status line. Each sheet turns a record into its own candidate
// (sheetLinkTo). Every function holds the window weakly and answers nothing once it is gone.

#include <QSet>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class MediaEntity;
class ProjectWindowState;

struct WindowSheetLink {
    std::function<bool()> hasSelection;
    std::function<QSet<QUuid>()> actionTargetIDs;
    // Null when neither the selection nor the store has a live record of the id.
    std::function<std::shared_ptr<MediaEntity>(const QUuid&)> record;
    // The records the store holds of ids; none for those it does not.
    std::function<std::vector<std::shared_ptr<MediaEntity>>(const std::vector<QUuid>&)> records;
    std::function<std::vector<QUuid>()> displayOrder;
    std::function<std::optional<QUuid>()> activeProjectID;
    std::function<std::optional<std::filesystem::path>()> projectFolder;
    std::function<void(const QString&)> showStatus;
};

// Where record() looks before the store.
enum class SheetRecordLookup {
    openRecordsFirst,  // the open record, then the first selected one, then the selection's resolver
    resolverOnly,      // the selection's resolver
};

WindowSheetLink windowSheetLink(ProjectWindowState& state, SheetRecordLookup lookup);

// A sheet's link (members of the names above, lookup and fetch answering candidates, hasSelection
// where it has one) over the window's, each record turned into a candidate by candidateOf.
template <class Link, class CandidateOf>
Link sheetLinkTo(ProjectWindowState& state, SheetRecordLookup lookup, CandidateOf candidateOf) {
    using Found = typename decltype(Link::lookup)::result_type;
    using Fetched = typename decltype(Link::fetch)::result_type;
    WindowSheetLink window = windowSheetLink(state, lookup);
    Link link;
    if constexpr (requires { &Link::hasSelection; }) link.hasSelection = std::move(window.hasSelection);
    link.actionTargetIDs = std::move(window.actionTargetIDs);
    link.lookup = [record = std::move(window.record), candidateOf](const QUuid& id) -> Found {
        if (const auto found = record(id)) return candidateOf(*found);
        return std::nullopt;
    };
    link.fetch = [records = std::move(window.records), candidateOf](const std::vector<QUuid>& ids) {
        Fetched out;
        for (const auto& media : records(ids)) out.push_back(candidateOf(*media));
        return out;
    };
    link.displayOrder = std::move(window.displayOrder);
    link.activeProjectID = std::move(window.activeProjectID);
    link.projectFolder = std::move(window.projectFolder);
    link.showStatus = std::move(window.showStatus);
    return link;
}

}  // namespace vardel
