// A fixed regular-expression replacement of the rewriting text rules: ICU syntax, no options (flags inline), every
// match replaced, "$1" naming the first group. A pattern that does not compile leaves every text unchanged.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KestrovaCore/Shared/Regex.h"

namespace kestrova::rewriting_internal {

class PatternReplacement {
public:
    PatternReplacement(std::string_view pattern, std::string_view replacementTemplate)
        : regex_(compile(pattern)), template_(replacementTemplate) {}

    std::string apply(std::string_view text) const {
        if (!regex_ || !regex_->matches(text)) return std::string(text);
        return regex_->replaceAll(text, template_);
    }

    // The replaced text, or none when the rule does not match `subject`.
    std::optional<std::string> applied(const RegexSubject& subject) const {
        if (!regex_ || !regex_->matches(subject)) return std::nullopt;
        return regex_->replaceAll(subject, template_);
    }

private:
    static std::optional<Regex> compile(std::string_view pattern) {
        try {
            return Regex(pattern);
        } catch (const RegexError&) {
            return std::nullopt;
        }
    }

    std::optional<Regex> regex_;
    std::string template_;
};

// Rules in order of application: {pattern, template}.
inline std::vector<PatternReplacement> compileRules(
    std::initializer_list<std::pair<std::string_view, std::string_view>> rules) {
    std::vector<PatternReplacement> compiled;
    compiled.reserve(rules.size());
    for (const auto& [pattern, replacementTemplate] : rules) compiled.emplace_back(pattern, replacementTemplate);
    return compiled;
}

inline std::string applyInOrder(const std::vector<PatternReplacement>& rules, std::string text) {
    // One prepared subject serves every rule until one of them changes the text.
    std::optional<RegexSubject> subject;
    for (const auto& rule : rules) {
        if (!subject) subject.emplace(text);
        if (auto replaced = rule.applied(*subject)) {
            text = std::move(*replaced);
            subject.reset();
        }
    }
    return text;
}

} // namespace kestrova::rewriting_internal
