/*
 * Gives each kind of refusal its fixed message, which the constructor passes to std::runtime_error
 * so that what() returns it.
 */
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"

namespace kestrova {

VoiceQualityKnowledgeStoreError::VoiceQualityKnowledgeStoreError(Kind kind)
    : std::runtime_error(description(kind)), kind_(kind) {}

std::string VoiceQualityKnowledgeStoreError::description(Kind kind) {
    switch (kind) {
    case Kind::invalidLegacyDictionary:
        return "旧版个人词库无法解析，已保留原文件且没有启用任何旧自动纠错。";
    case Kind::backupVerificationFailed:
        return "旧版个人词库备份校验失败，迁移已安全停止。";
    case Kind::invalidLearningEvidence:
        return "这次修改不满足学习证据要求，已忽略。";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

} // namespace kestrova
