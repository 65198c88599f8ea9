#pragma once

// The plain description of a model's files that the storage, the downloader's callers and the
// verification work from: each file's path inside the model folder, its size and its SHA-256, as a
// pin table gives them. The catalogue fills these; nothing here knows where they come from.

#include <QDateTime>

#include <cstdint>
#include <string>
#include <vector>

namespace vardel {

// One pinned file of a model. path is relative to the model folder and may hold "/"; sha256 is
// hexadecimal text as the pin table spells it (compared after lower-casing).
struct ModelFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;

    bool operator==(const ModelFile&) const = default;
};

// A model whose files come from a catalogue: stored once as blobs and linked into its folder.
struct CatalogueModel {
    std::string id;
    std::string repository;
    std::string revision;
    // A file's sha256 may be its git blob id (40 hex digits) while its SHA-256 is not known yet:
    // such a model is not complete and is never installed.
    std::vector<ModelFile> files;
    // The pins read from the model hub (JSON), recorded in the manifest; empty for shipped pins.
    std::string hubPins = {};

    // The files with repeated digests dropped, the first file of each digest kept.
    std::vector<ModelFile> blobFiles() const;
    // The sum of every file's size, also when two paths share a digest.
    std::int64_t totalBytes() const;
};

// A family that is imported by conversion: its folder is written whole, never split into blobs.
struct ImportedFamily {
    std::string id;
    std::string licenseName;
    std::string licenseURL;
};

// What an import by conversion recorded about the folder it wrote.
struct ImportedRecord {
    std::vector<ModelFile> files;
    std::string contentDigest;
    std::string libraryRevision;
    QDateTime importedAt;

    bool operator==(const ImportedRecord& other) const
    {
        return files == other.files && contentDigest == other.contentDigest &&
               libraryRevision == other.libraryRevision && importedAt == other.importedAt;
    }
};

// Lower-case text of s (ASCII only: digests and ids).
std::string asciiLower(std::string s);

// Whether text is exactly 64 hexadecimal digits (either case).
bool isSha256Text(const std::string& text);

}  // namespace vardel
