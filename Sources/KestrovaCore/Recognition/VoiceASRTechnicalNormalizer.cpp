#include "KestrovaCore/Recognition/VoiceASRTechnicalNormalizer.h"

#include <vector>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr const char* agentCollaborationWorkflow = "agent-collaboration";

struct Rule {
    Regex pattern;
    std::string replacement;

    Rule(std::string_view expression, std::string_view literalReplacement)
        : pattern(expression, RegexOptions{true, false, false}),
          replacement(Regex::escapedReplacement(literalReplacement)) {}

    // Text without a match is returned as it came, byte for byte.
    std::string apply(std::string_view text) const {
        return pattern.matches(text) ? pattern.replaceAll(text, replacement) : std::string(text);
    }
};

const Rule& generalRule() {
    static const Rule rule("命令分支", "main 分支");
    return rule;
}

// In order: each rule sees the output of the one before. `(?<![A-Za-z])` and `(?![A-Za-z])` keep a match from
// starting or ending inside a longer Latin word.
const std::vector<Rule>& agentRules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> list;
        list.emplace_back(R"((?<![A-Za-z])use\s*effect(?![A-Za-z]))", "useEffect");
        list.emplace_back(R"((?<![A-Za-z])swift\s*ui(?![A-Za-z]))", "SwiftUI");
        list.emplace_back(R"((?<![A-Za-z])crash\s*loop\s*back\s*off(?![A-Za-z]))", "CrashLoopBackOff");
        list.emplace_back(R"((?<![A-Za-z])any\s*cancellable(?![A-Za-z]))", "AnyCancellable");
        list.emplace_back(R"((?<![A-Za-z])g\s*rpc(?![A-Za-z]))", "gRPC");
        list.emplace_back(R"((?<![A-Za-z])rest(?![A-Za-z]))", "REST");
        list.emplace_back(R"((?<![A-Za-z])observable(?![A-Za-z]))", "Observable");
        list.emplace_back(R"((?<![A-Za-z])publisher(?![A-Za-z]))", "Publisher");
        list.emplace_back(R"((?<![A-Za-z])combined\s+publisher(?![A-Za-z]))", "Combine Publisher");
        list.emplace_back(R"(com\.kestrava\.host)", "com.kestrova.host");
        list.emplace_back(R"((?<![A-Za-z])disable\s+sandbox(?![A-Za-z]))", "disable-sandbox");
        list.emplace_back(R"(/api\s+i\b)", "/api");
        list.emplace_back(R"((?:s\s*)?sha\s*a?\s*256)", "SHA256");
        // Guarded like its neighbours so that words merely containing the letters ("shushed") stay intact.
        list.emplace_back(R"((?<![A-Za-z])hush(?![A-Za-z]))", "hash");
        list.emplace_back(R"(abc\s*123\s*def\s*456)", "abc123def456");
        list.emplace_back(R"(https[.:]\s*github\.com)", "https://github.com");
        list.emplace_back(R"((?<![A-Za-z])drop\s*down(?![A-Za-z]))", "dropdown");
        list.emplace_back(R"((?<![A-Za-z])compose\s+app\s+dash\s+d(?![A-Za-z]))", "compose up dash d");
        list.emplace_back(R"((?<![A-Za-z])ins\s+install(?![A-Za-z]))", "install");
        list.emplace_back(R"((?<![A-Za-z])npm(?![A-Za-z]))", "npm");
        return list;
    }();
    return rules;
}

} // namespace

std::string VoiceASRTechnicalNormalizer::normalize(std::string_view input, const VoiceRewriteContext* context) {
    std::string text = generalRule().apply(input);
    if (context == nullptr) return text;
    if (VoiceAppWorkflowPolicy::resolvedWorkflow(*context).identifier != agentCollaborationWorkflow) return text;
    // The spoken word for "slash" is a plain, case-sensitive search.
    text = text::replacingAll(text, "斜杠", "/");
    for (const auto& rule : agentRules()) text = rule.apply(text);
    return text;
}

} // namespace kestrova
