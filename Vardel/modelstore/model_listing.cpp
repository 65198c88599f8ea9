/*
 * Orders names by walking both strings in step, run by run, and gathers the digests that must
 * survive a removal. The first run that differs decides the order; the digest set is built from
 * the catalogue and the states passed in, without touching the disk.
 */
#include "Vardel/modelstore/model_listing.h"

#include <QCollator>

namespace vardel {

namespace {

// Runs of digits are compared by value; the text between them with the user's collation, case
// ignored. The C locale's collator knows no numeric mode, so the digits are handled here.
int compareNatural(const QString& a, const QString& b)
{
    // One collator per thread, built on first use and kept, so sorts running on different threads
    // do not share it.
    thread_local QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i].isDigit(), digitB = b[j].isDigit();
        qsizetype ei = i, ej = j;
        while (ei < a.size() && a[ei].isDigit() == digitA) ++ei;
        while (ej < b.size() && b[ej].isDigit() == digitB) ++ej;
        const QStringView pa = QStringView(a).mid(i, ei - i), pb = QStringView(b).mid(j, ej - j);
        int order = 0;
        if (digitA && digitB) {
            // Leading zeros are skipped but the last digit stays, so "000" still leaves "0".
            // Without zeros the longer run is the larger number: "007" against "10" becomes "7"
            // against "10", one digit against two, giving -1. Nothing is converted to an integer,
            // so long runs cannot overflow.
            qsizetype za = 0, zb = 0;
            while (za + 1 < pa.size() && pa[za] == u'0') ++za;
            while (zb + 1 < pb.size() && pb[zb] == u'0') ++zb;
            const auto va = pa.mid(za), vb = pb.mid(zb);
            order = va.size() != vb.size() ? (va.size() < vb.size() ? -1 : 1) : va.compare(vb);
        } else {
            order = collator.compare(pa.toString(), pb.toString());
        }
        if (order != 0) return order;
        i = ei;
        j = ej;
    }
    // All shared runs were equal, so the name with text left over sorts later: "Model" before
    // "Model 2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool localizedStandardLess(const QString& a, const QString& b) { return compareNatural(a, b) < 0; }

std::set<std::string> blobsToKeep(const std::vector<CatalogueModel>& catalogue, const std::string& removedID,
                                  const std::map<std::string, LocalModelState>& states,
                                  const std::set<std::string>& reservedOrInUse)
{
    std::set<std::string> keep;
    for (const auto& model : catalogue) {
        if (model.id == removedID) continue;
        const auto state = states.find(model.id);
        // A model without a recorded state is kept only when it is reserved or in use.
        const bool needed = reservedOrInUse.contains(model.id) ||
                            (state != states.end() &&
                             (state->second.kind == LocalModelState::Kind::ready || state->second.isBusy()));
        if (!needed) continue;
        for (const auto& file : model.files) keep.insert(asciiLower(file.sha256));
    }
    return keep;
}

}  // namespace vardel
