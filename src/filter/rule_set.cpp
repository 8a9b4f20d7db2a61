#include "filter/rule_set.h"

#include "filter/http_request.h"
#include "filter/http_request_detail.h"
#include "filter/pattern_automaton.h"
#include "filter/string_index.h"

namespace tarnwick {

namespace {

constexpr std::string_view WildcardPrefix = "*.";

const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

bool hasUpperAscii(std::string_view text) {
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

void appendLowered(std::string& out, std::string_view text) {
    for (const char c : text) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
}

// Everything after the host's first dot, or the whole host without a dot:
// the part that follows "*." in the host's wildcard form.
std::string_view wildcardTail(std::string_view host) {
    const std::size_t dot = host.find('.');
    return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool customEntryMatchesHost(std::string_view entry, std::string_view host) {
    if (host.empty()) return false;
    if (equalIgnoringCase(entry, host)) return true;
    return entry.starts_with(WildcardPrefix) && equalIgnoringCase(entry.substr(WildcardPrefix.size()), host);
}

// ---- CustomHostList

struct CustomHostList::Index {
    std::string folded;          // the entries lowercased, joined
    detail::StringIndex exact;   // every entry
    detail::StringIndex tails;   // what follows "*." in the entries that start with it
    std::size_t count = 0;
};

void CustomHostList::clear() {
    text_.clear();
    index_.reset();
}

void CustomHostList::append(std::string_view entry) {
    if (!index_) {
        index_ = std::make_shared<Index>();
    } else if (index_.use_count() > 1) {
        index_ = std::make_shared<Index>(*index_);
    }
    text_.append(entry);
    Index& index = *index_;
    ++index.count;
    if (entry.empty()) return;
    const std::size_t offset = index.folded.size();
    appendLowered(index.folded, entry);
    index.exact.insert(index.folded, offset, entry.size());
    if (entry.starts_with(WildcardPrefix))
        index.tails.insert(index.folded, offset + 2, entry.size() - 2);
}

const std::string& CustomHostList::text() const { return text_; }

std::size_t CustomHostList::size() const { return index_ ? index_->count : 0; }

bool CustomHostList::matchesHost(std::string_view host) const {
    if (!index_ || host.empty()) return false;
    std::string folded;
    if (hasUpperAscii(host)) {
        appendLowered(folded, host);
        host = folded;
    }
    return index_->exact.contains(index_->folded, host) ||
           index_->tails.contains(index_->folded, host);
}

// ---- SiteList

struct SiteList::Index {
    // Every entry: plain entries as they stand, entries "*." + tail as
    // their tail.
    detail::FingerprintSet entries;
    std::size_t count = 0;
};

void SiteList::assign(std::string text) {
    if (text.empty()) {
        clear();
        return;
    }
    auto index = std::make_shared<Index>();
    const std::string_view all = text;
    std::size_t pieces = 1;
    for (const char c : all) pieces += (c == '|');
    std::vector<std::uint64_t> keys;
    keys.reserve(pieces);

    using detail::FingerprintSet;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('|', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view entry = all.substr(start, end - start);
        if (!entry.empty()) {
            ++index->count;
            if (entry.starts_with(WildcardPrefix))
                keys.push_back(FingerprintSet::fingerprint(entry.substr(WildcardPrefix.size()), FingerprintSet::Wildcard));
            else
                keys.push_back(FingerprintSet::fingerprint(entry, FingerprintSet::Plain));
        }
        start = end + 1;
    }
    index->entries.assign(std::move(keys));
    index_ = std::move(index);
    text_ = std::make_shared<const std::string>(std::move(text));
}

void SiteList::clear() {
    index_.reset();
    text_.reset();
}

void SiteList::releaseText() { text_.reset(); }

const std::string& SiteList::text() const { return text_ ? *text_ : emptyText(); }

std::size_t SiteList::size() const { return index_ ? index_->count : 0; }

std::optional<std::string> SiteList::match(std::string_view host) const {
    if (!index_ || host.empty()) return std::nullopt;
    using detail::FingerprintSet;
    const FingerprintSet& entries = index_->entries;
    // The host itself, or the entry "*." + host, which covers its own domain.
    const std::uint64_t hash = FingerprintSet::bytesHash(host);
    if (entries.contains(FingerprintSet::withKind(hash, FingerprintSet::Plain)) ||
        entries.contains(FingerprintSet::withKind(hash, FingerprintSet::Wildcard)))
        return std::string(host);
    if (entries.contains(wildcardTail(host), FingerprintSet::Wildcard)) return wildcardHost(host);
    return std::nullopt;
}

bool SiteList::contains(std::string_view entry) const {
    if (!index_ || entry.empty()) return false;
    using detail::FingerprintSet;
    if (entry.starts_with(WildcardPrefix))
        return index_->entries.contains(entry.substr(WildcardPrefix.size()), FingerprintSet::Wildcard);
    return index_->entries.contains(entry, FingerprintSet::Plain);
}

std::size_t SiteList::memoryBytes() const {
    std::size_t bytes = 0;
    if (index_) bytes += sizeof(Index) + index_->entries.memoryBytes();
    if (text_) bytes += sizeof(std::string) + text_->capacity();
    return bytes;
}

// ---- AdPatternList

struct AdPatternList::Automaton : detail::PatternAutomaton {
    using detail::PatternAutomaton::PatternAutomaton;
};

void AdPatternList::assign(std::vector<std::string> patterns) {
    patterns_ = std::move(patterns);
    // Paths are matched with escapes of unreserved characters decoded, so
    // the patterns are brought to the same form.
    std::vector<std::string> decoded;
    std::string buffer;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (!detail::decodeUnreservedInto(patterns_[i], buffer)) continue;
        if (decoded.empty()) decoded = patterns_;
        decoded[i] = buffer;
    }
    automaton_ = std::make_shared<const Automaton>(decoded.empty() ? patterns_ : decoded);
}

void AdPatternList::clear() {
    patterns_.clear();
    automaton_.reset();
}

const std::vector<std::string>& AdPatternList::patterns() const { return patterns_; }

std::size_t AdPatternList::size() const { return patterns_.size(); }

std::int64_t AdPatternList::firstMatch(std::string_view path) const {
    if (!automaton_) return -1;
    const std::uint32_t found = automaton_->firstMatch(path);
    return found == detail::PatternAutomaton::NoPattern ? -1 : static_cast<std::int64_t>(found);
}

std::size_t AdPatternList::memoryBytes() const { return automaton_ ? automaton_->memoryBytes() : 0; }

}  // namespace tarnwick
