// Cleans every answer of the chat-completion model before the quality checks and the insertion: the continuous-
// rewrite markers, code-fence lines, Markdown headings, quote prefixes and emphasis, and answer preambles such as
// "以下是整理后的内容：" or "Here's the rewritten text:" go.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

struct VoiceRewriteOutputSanitizer {
    // Pure, never fails, safe on any thread. The result is trimmed of white space and line breaks; line breaks are
    // plain line feeds.
    static std::string sanitize(std::string_view answer);
};

} // namespace kestrova
