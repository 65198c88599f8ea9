#pragma once

// The grid's grouping of a browsing result by folder: the media directly in the browsed folder form
// its own group, every immediate subfolder holding matching media forms one more group (shown as a
// folder tile), and a search or a library scope shows all its rows as one group. Pure values, made
// off the GUI thread when the rows are loaded in the background.

#include "Vardel/browsing/browsing_query.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <string>
#include <vector>

namespace vardel {

struct MediaGroup {
    std::string id;    // the group key (equal to path)
    std::string name;  // the key after its last "/", the whole key without one, "Root" when that is empty
    std::string path;  // the browsed folder for its own group, else the project-relative folder
    std::vector<QUuid> mediaIDs;  // the group's rows in fetch order

    friend bool operator==(const MediaGroup&, const MediaGroup&) = default;
};

// "library:all", "library:collection:<UUID>", "search:", else the subfolder ("" for the top).
std::string gridBasePath(const BrowsingQuery& query);
// A library scope or a search text: every row goes into the one group of the base path.
bool isFlatQuery(const BrowsingQuery& query);
// The key of the group a file at relativePath belongs to under basePath.
std::string gridGroupKey(const std::string& relativePath, const std::string& basePath);
// The display name of a group key.
std::string gridGroupName(const std::string& key);

// The groups of the rows: subfolder groups in the order the rows first meet them, the base
// folder's own group (when any row is directly in it) last.
std::vector<MediaGroup> groupGridRows(const std::vector<BrowsingQueries::MediaRow>& rows, const std::string& basePath,
                                      bool flat);

// One complete result of the grid, ready to be applied on the GUI thread.
struct MediaGridResult {
    std::vector<BrowsingQueries::MediaRow> rows;  // every fetched row, in fetch order
    std::vector<MediaGroup> groups;
    std::string basePath;
    BrowsingQuery query;
    QSet<QUuid> shownIDs;                // every row
    std::vector<QUuid> order;            // the base group's media, in display order
    QSet<QUuid> orderSet;
    QHash<QUuid, int> indexByID;         // first position of each id in order

    static MediaGridResult make(std::vector<BrowsingQueries::MediaRow> rows, const BrowsingQuery& query);
};

}  // namespace vardel
