/*
 * Gives the converter a single exception type that carries both a case to branch on and finished
 * text. Named factory functions build the text from their arguments and pass it with the case to
 * the private constructor, so code outside the class cannot pair a case with other wording. A
 * catcher reads the case and can show what() unchanged.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumagen {

// The FLUX.2 klein converter's one error type; what() is the case's description, the text the user
// reads. Header-only, so the worker can map it without linking the converter.
class KleinConversionError : public std::runtime_error {
public:
    enum class Case { notKlein, unsupportedVariant, missingFile, unexpectedFile, sizeMismatch, hashMismatch,
                      invalidFile, outputExists, io, cancelled };

    static KleinConversionError notKlein(const std::string& t) { return {Case::notKlein, "not a FLUX.2 Klein snapshot: " + t}; }
    static KleinConversionError unsupportedVariant(const std::string& t) {
        return {Case::unsupportedVariant, "unsupported FLUX.2 Klein variant: " + t};
    }
    static KleinConversionError missingFile(const std::string& t) { return {Case::missingFile, "missing file: " + t}; }
    static KleinConversionError unexpectedFile(const std::string& t) { return {Case::unexpectedFile, "unexpected file: " + t}; }
    // Takes expected before actual but prints actual first: sizeMismatch("a", 10, 8) reads "a
    // differs from the official release (8 bytes, expected 10)". Both are integers of one type, so
    // swapped arguments would still compile.
    static KleinConversionError sizeMismatch(const std::string& file, std::int64_t expected, std::int64_t actual) {
        return {Case::sizeMismatch, file + " differs from the official release (" + std::to_string(actual) +
                                        " bytes, expected " + std::to_string(expected) + ")"};
    }
    static KleinConversionError hashMismatch(const std::string& file, const std::string& expected, const std::string& actual) {
        return {Case::hashMismatch,
                file + " differs from the official release (SHA-256 " + actual + ", expected " + expected + ")"};
    }
    static KleinConversionError invalidFile(const std::string& file, const std::string& reason) {
        return {Case::invalidFile, file + ": " + reason};
    }
    static KleinConversionError outputExists(const std::string& t) { return {Case::outputExists, "output folder already exists: " + t}; }
    static KleinConversionError io(const std::string& t) { return {Case::io, "I/O error: " + t}; }
    static KleinConversionError cancelled() { return {Case::cancelled, "conversion cancelled"}; }

    Case errorCase() const { return case_; }
    // Same case and same text (the text is made from the payloads).
    friend bool operator==(const KleinConversionError& a, const KleinConversionError& b) {
        // what() returns a C string, so comparing it directly would compare addresses; string_view
        // compares the characters.
        return a.case_ == b.case_ && std::string_view(a.what()) == std::string_view(b.what());
    }

private:
    // Must stay non-explicit, because the factories return a braced list that converts through it.
    KleinConversionError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
    Case case_;
};

}  // namespace lumagen
