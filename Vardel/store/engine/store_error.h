#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vardel {

// An error of the library store. Errors of the store's own domain carry the codes the rest of the
// application knows (134100 for a store of a newer version, 1570 for a missing required value,
// 134030 for a failed save, 259 for a damaged file); errors passed up from SQLite carry its
// extended result code in the SQLite domain.
class StoreError : public std::runtime_error {
public:
    enum class Domain { store, sqlite, file };

    StoreError(Domain domain, std::int64_t code, std::string localizedDescription, int sqliteCode = 0,
               int systemError = 0);

    Domain domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& localizedDescription() const { return description_; }
    // The SQLite result code behind the error (SQLITE_BUSY, SQLITE_FULL, ...), 0 when none.
    int sqliteCode() const { return sqliteCode_; }
    // The errno of the system call behind an I/O error, 0 when none is known.
    int systemError() const { return systemError_; }

    // The code a failure report carries: the code for the store's domain, else 0.
    std::int64_t reportedCode() const { return domain_ == Domain::store ? code_ : 0; }

    static constexpr std::int64_t newerStoreCode = 134100;
    static constexpr std::int64_t validationMissingValueCode = 1570;
    static constexpr std::int64_t saveFailedCode = 134030;
    static constexpr std::int64_t corruptFileCode = 259;
    static constexpr std::int64_t fileNoSuchFileCode = 4;

private:
    Domain domain_;
    std::int64_t code_;
    std::string description_;
    int sqliteCode_;
    int systemError_;
};

}  // namespace vardel
