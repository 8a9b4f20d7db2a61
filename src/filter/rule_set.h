#pragma once

// The rules that the classifier reads. Every question the classifier asks is
// answered by hash look-ups, whatever the sizes of the lists, and each list
// can be filled piece by piece: a packet classified halfway through a load
// or a save sees the entries handled so far.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Whether one custom list entry matches the host: the entry equals the host
// or is "*." followed by it, letters in any case. No entry matches an empty
// host.
bool customEntryMatchesHost(std::string_view entry, std::string_view host);

// A custom (white or black) list. Entries are kept exactly as typed; they
// match hosts as customEntryMatchesHost says.
class CustomHostList {
public:
    void clear();
    void append(std::string_view entry);

    // The plain entries joined in list order with nothing between them.
    const std::string& text() const;
    std::size_t size() const;

    // True when the host equals an entry, or the list holds "*." + host.
    // Custom lists get no wildcard step.
    bool matchesHost(std::string_view host) const;

private:
    // Shared between copies until one of them appends.
    struct Index;
    std::string text_;
    std::shared_ptr<Index> index_;
};

// The built-in site list: entries each followed by "|"; a last entry without
// "|" counts too. Entries are lowercase and match exact bytes.
class SiteList {
public:
    // Takes the whole plain site list text and indexes its entries.
    void assign(std::string text);
    void clear();
    // Lets the text go: matching needs only the index, so a program that
    // never reads the text again keeps a fraction of the memory.
    void releaseText();

    // The text as assigned, or empty once released.
    const std::string& text() const;
    std::size_t size() const;  // number of entries; empty pieces are none

    // The row content for a host, or nothing when the list does not decide:
    // the host itself when an entry equals it or "*." + host is an entry;
    // otherwise the host's wildcard form when that is an entry.
    std::optional<std::string> match(std::string_view host) const;

    // Whether the exact entry is listed.
    bool contains(std::string_view entry) const;

    // Bytes held by the text (while kept) and the index.
    std::size_t memoryBytes() const;

private:
    // Text and index are never changed once built, so copies of the list
    // share them safely.
    struct Index;
    std::shared_ptr<const Index> index_;
    std::shared_ptr<const std::string> text_;
};

// The ad file path patterns, tried in list order. Empty patterns never match.
// A pattern is matched with its escapes of unreserved characters decoded
// (decodeUnreserved), as the classifier matches paths.
class AdPatternList {
public:
    void assign(std::vector<std::string> patterns);
    void clear();

    const std::vector<std::string>& patterns() const;
    std::size_t size() const;

    // Index of the first pattern in list order that occurs in the path, or -1.
    // One pass over the path, however many patterns there are. The path is
    // taken as it stands: the classifier decodes it first.
    std::int64_t firstMatch(std::string_view path) const;

    // Bytes held by the matcher built from the patterns.
    std::size_t memoryBytes() const;

private:
    struct Automaton;
    std::vector<std::string> patterns_;
    std::shared_ptr<const Automaton> automaton_;
};

struct RuleSet {
    CustomHostList customBlackText;
    CustomHostList customWhiteText;
    SiteList siteListText;
    AdPatternList adPatterns;
};

}  // namespace tarnwick
