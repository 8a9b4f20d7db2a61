#include "filter/pattern_automaton.h"

#include <algorithm>
#include <utility>

namespace tarnwick::detail {

namespace {
constexpr std::uint32_t NoState = 0xFFFFFFFFu;
}

PatternAutomaton::PatternAutomaton(const std::vector<std::string>& patterns) {
    // The trie, with each state's moves in a small vector while it grows.
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> moves(1);
    std::vector<std::uint32_t> own(1, NoPattern);
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        const std::string& pattern = patterns[index];
        if (pattern.empty()) continue;
        std::uint32_t state = 0;
        for (const char ch : pattern) {
            const auto byte = static_cast<unsigned char>(ch);
            auto& out = moves[state];
            auto it = std::find_if(out.begin(), out.end(),
                                   [byte](const auto& m) { return m.first == byte; });
            if (it != out.end()) {
                state = it->second;
                continue;
            }
            const auto fresh = static_cast<std::uint32_t>(moves.size());
            out.emplace_back(byte, fresh);
            moves.emplace_back();
            own.push_back(NoPattern);
            state = fresh;
        }
        // Earlier patterns win; a later duplicate adds nothing.
        own[state] = std::min(own[state], static_cast<std::uint32_t>(index));
    }

    const std::size_t states = moves.size();
    edgeStart_.assign(states + 1, 0);
    for (std::size_t s = 0; s < states; ++s) {
        std::sort(moves[s].begin(), moves[s].end());
        edgeStart_[s + 1] = edgeStart_[s] + static_cast<std::uint32_t>(s == 0 ? 0 : moves[s].size());
    }
    edgeBytes_.reserve(edgeStart_[states]);
    edgeTargets_.reserve(edgeStart_[states]);
    for (std::size_t s = 1; s < states; ++s) {
        for (const auto& [byte, target] : moves[s]) {
            edgeBytes_.push_back(byte);
            edgeTargets_.push_back(target);
        }
    }

    // Breadth-first: a state's failure link is the longest proper suffix of
    // its string that is also in the trie, found before the state itself.
    fail_.assign(states, 0);
    best_ = std::move(own);
    std::vector<std::uint32_t> queue;
    queue.reserve(states);
    rootMoves_.fill(0);
    for (const auto& [byte, target] : moves[0]) {
        rootMoves_[byte] = target;
        queue.push_back(target);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t state = queue[head];
        best_[state] = std::min(best_[state], best_[fail_[state]]);
        for (const auto& [byte, target] : moves[state]) {
            fail_[target] = move(fail_[state], byte);
            queue.push_back(target);
        }
    }
}

std::uint32_t PatternAutomaton::move(std::uint32_t state, unsigned char byte) const {
    while (state != 0) {
        const std::uint32_t begin = edgeStart_[state];
        const std::uint32_t end = edgeStart_[state + 1];
        std::uint32_t found = NoState;
        if (end - begin <= 8) {
            for (std::uint32_t e = begin; e < end; ++e) {
                if (edgeBytes_[e] == byte) {
                    found = edgeTargets_[e];
                    break;
                }
            }
        } else {
            const unsigned char* first = edgeBytes_.data() + begin;
            const unsigned char* last = edgeBytes_.data() + end;
            const unsigned char* it = std::lower_bound(first, last, byte);
            if (it != last && *it == byte) found = edgeTargets_[begin + static_cast<std::uint32_t>(it - first)];
        }
        if (found != NoState) return found;
        state = fail_[state];
    }
    return rootMoves_[byte];
}

std::uint32_t PatternAutomaton::firstMatch(std::string_view text) const {
    std::uint32_t best = NoPattern;
    std::uint32_t state = 0;
    for (const char ch : text) {
        state = move(state, static_cast<unsigned char>(ch));
        if (best_[state] < best) {
            best = best_[state];
            if (best == 0) break;
        }
    }
    return best;
}

std::size_t PatternAutomaton::memoryBytes() const {
    return sizeof(*this) + edgeStart_.capacity() * sizeof(std::uint32_t) +
           edgeBytes_.capacity() + edgeTargets_.capacity() * sizeof(std::uint32_t) +
           fail_.capacity() * sizeof(std::uint32_t) + best_.capacity() * sizeof(std::uint32_t);
}

}  // namespace tarnwick::detail
