// The two chat messages (system and user) of every chat-completion call: the tiered dictation rewrite, the
// questions about selected or on-screen text, the screen reply, the plain question, the quick command and the
// translation of an inserted result. The texts are the system's own words and are sent byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPlan.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"

namespace kestrova {

// Pure functions without state, safe on any thread; the only outside call is the process-wide workflow hook, which
// resolving a context's workflow may call. A context is passed by pointer: null means none was given.
struct VoiceRewritePromptPolicy {
    // ---- Dictation ----

    // The dictation system prompt without tier clause or examples (the screen reply sends it as it is).
    static std::string_view systemPrompt();
    // The dictation system prompt, a blank line, the tier's clause, a blank line, the tier's examples.
    static std::string systemPrompt(VoiceRewritePromptTier tier);
    // Language, continuous-rewrite block (only when the transcript holds all three continuous-rewrite labels),
    // speech act, style, structure, context block ("当前上下文：未知" without one) and the trimmed transcript.
    static std::string userPrompt(std::string_view transcript, VoiceOutputLanguage outputLanguage,
                                  VoiceRewriteStyle style, const VoiceRewriteContext* context);
    // Mode `full`. The tier is `forcedTier` when given, else the tier policy's choice for "final_rewrite" with the
    // context (an empty context when none is given; the user prompt still says the context is unknown).
    static VoiceRewritePromptPlan promptPlan(std::string_view transcript, VoiceOutputLanguage outputLanguage,
                                             VoiceRewriteStyle style, const VoiceRewriteContext* context,
                                             std::optional<VoiceRewritePromptTier> forcedTier = std::nullopt);

    // ---- Contextual and command plans: mode `full`, tier `clean`, no tier clause or examples ----

    static const std::string_view contextQuestionSystemPrompt;
    static const std::string_view quickShortcutCommandSystemPrompt;
    static const std::string_view quickOrganizeCommandSystemPrompt;
    static const std::string_view insertedOutputTranslationSystemPrompt;

    static VoiceRewritePromptPlan selectedTextCommandPromptPlan(std::string_view selectedText,
                                                                std::string_view instruction,
                                                                VoiceOutputLanguage outputLanguage,
                                                                VoiceRewriteStyle style,
                                                                const VoiceRewriteContext* context);
    static VoiceRewritePromptPlan mouseContextCommandPromptPlan(std::string_view capturedText,
                                                                std::string_view instruction,
                                                                VoiceOutputLanguage outputLanguage,
                                                                VoiceRewriteStyle style,
                                                                const VoiceRewriteContext* context);
    // The only contextual plan whose system prompt is the dictation one.
    static VoiceRewritePromptPlan screenReplyPromptPlan(std::string_view visibleText,
                                                        std::string_view structuredMessages,
                                                        std::string_view voiceInstruction,
                                                        VoiceOutputLanguage outputLanguage, VoiceRewriteStyle style,
                                                        const VoiceRewriteContext* context);
    static VoiceRewritePromptPlan plainQuestionPromptPlan(std::string_view instruction,
                                                          VoiceOutputLanguage outputLanguage,
                                                          VoiceRewriteStyle style,
                                                          const VoiceRewriteContext* context);
    // An empty context stands in for a missing one. `pass` matters only to `quickTranslate`.
    static VoiceRewritePromptPlan quickShortcutCommandPromptPlan(std::string_view sourceText,
                                                                 VoiceShortcutQuickCommand command,
                                                                 const VoiceRewriteContext* context,
                                                                 VoiceQuickTranslatePromptPass pass);
    // No context section at all.
    static VoiceRewritePromptPlan insertedOutputTranslationPromptPlan(std::string_view sourceText,
                                                                      VoiceOutputLanguage targetLanguage,
                                                                      bool strictRetry);

    // The user prompts of the plans above. A blank instruction of a selected-text or mouse-context question asks
    // to explain the context briefly; a blank screen-reply instruction asks for a natural reply.
    static std::string selectedTextCommandPrompt(std::string_view selectedText, std::string_view instruction,
                                                 VoiceOutputLanguage outputLanguage, VoiceRewriteStyle style,
                                                 const VoiceRewriteContext* context);
    static std::string mouseContextCommandPrompt(std::string_view capturedText, std::string_view instruction,
                                                 VoiceOutputLanguage outputLanguage, VoiceRewriteStyle style,
                                                 const VoiceRewriteContext* context);
    static std::string screenReplyPrompt(std::string_view visibleText, std::string_view structuredMessages,
                                         std::string_view voiceInstruction, VoiceOutputLanguage outputLanguage,
                                         VoiceRewriteStyle style, const VoiceRewriteContext* context);
    static std::string plainQuestionPrompt(std::string_view instruction, VoiceOutputLanguage outputLanguage,
                                           VoiceRewriteStyle style, const VoiceRewriteContext* context);
    static std::string quickShortcutTranslatePrompt(std::string_view sourceText,
                                                    const VoiceQuickTranslateProfile& profile,
                                                    const VoiceRewriteContext& context,
                                                    VoiceQuickTranslatePromptPass pass);
    static std::string quickShortcutOrganizePrompt(std::string_view sourceText, const VoiceRewriteContext& context);

    // A context with no fields, an empty dictionary and selected-text mode off: what the tier policy and the quick
    // command use when none is given.
    static VoiceRewriteContext emptyContext();
};

} // namespace kestrova
