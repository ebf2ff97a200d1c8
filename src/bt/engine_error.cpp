/*
 * Keeps an error as a chain of messages, the outermost first with each cause's own chain after it;
 * debug joins them with ": ".
 */
#include "bt/engine_session.hpp"

namespace zarnowel::bt {

EngineError::EngineError(std::string message) : chain_{std::move(message)} {}

EngineError::EngineError(std::string message, EngineError cause) : chain_{std::move(message)} {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

EngineError::EngineError(std::string message, std::string cause)
    : chain_{std::move(message), std::move(cause)} {}

std::string EngineError::debug() const {
    std::string text;
    for (const auto& message : chain_) {
        // No separator goes before the first message, so a chain of "a" and "b" reads "a: b".
        if (!text.empty()) {
            text += ": ";
        }
        text += message;
    }
    return text;
}

}  // namespace zarnowel::bt
