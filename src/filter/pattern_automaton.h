#pragma once

// Finds, in one pass over a text, the first pattern in list order that
// occurs anywhere in it: the same answer as trying the patterns one after
// the other, at the cost of one walk over the text.
//
// A trie of the patterns with failure links. The root has a full table of
// 256 moves; every other state keeps its few moves as a sorted run of
// (byte, target) pairs. Each state knows the smallest pattern index that
// ends there or at any state its failure chain reaches, so the walk only
// takes the minimum over the states it visits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::detail {

class PatternAutomaton {
public:
    static constexpr std::uint32_t NoPattern = 0xFFFFFFFFu;

    // Empty patterns are left out: they never match.
    explicit PatternAutomaton(const std::vector<std::string>& patterns);

    // The smallest index of a pattern that occurs in the text, or NoPattern.
    std::uint32_t firstMatch(std::string_view text) const;

    std::size_t stateCount() const { return fail_.size(); }
    std::size_t memoryBytes() const;

private:
    std::uint32_t move(std::uint32_t state, unsigned char byte) const;

    std::array<std::uint32_t, 256> rootMoves_{};
    // Moves of state s: edgeBytes_/edgeTargets_ in [edgeStart_[s], edgeStart_[s + 1]).
    std::vector<std::uint32_t> edgeStart_;
    std::vector<unsigned char> edgeBytes_;
    std::vector<std::uint32_t> edgeTargets_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> best_;
};

}  // namespace tarnwick::detail
