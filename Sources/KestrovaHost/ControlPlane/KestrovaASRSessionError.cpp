/*
 * Creates the credential errors through one factory per case and maps each case to its fixed text.
 * Each factory fills only the payload its case uses and leaves the other blank or 0, so two errors
 * of the same case without a payload compare equal.
 */
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"

namespace kestrova {
namespace {

// Returns string literals, so what() can hand out the pointer without allocating and keep its
// noexcept promise.
const char* message(KestrovaASRSessionError::Case errorCase) {
    switch (errorCase) {
    case KestrovaASRSessionError::Case::brokerUnavailable: return "语音服务暂时不可用，请检查网络后重试。";
    case KestrovaASRSessionError::Case::keychainFailure: return "无法安全保存语音服务的临时凭据。";
    case KestrovaASRSessionError::Case::invalidServerResponse: return "语音服务返回了无法识别的临时凭据。";
    case KestrovaASRSessionError::Case::noUsableCredentials: return "语音服务凭据已过期，请联网后重试。";
    }
    // Reached only by a value outside the enumerators; an empty text, unlike a null pointer, can
    // still become a std::string in errorDescription().
    return "";
}

} // namespace

KestrovaASRSessionError::KestrovaASRSessionError(Case errorCase, std::string failure, std::int32_t status)
    : case_(errorCase), failure_(std::move(failure)), status_(status) {}

KestrovaASRSessionError KestrovaASRSessionError::brokerUnavailable(std::string failure) {
    return KestrovaASRSessionError(Case::brokerUnavailable, std::move(failure), 0);
}

KestrovaASRSessionError KestrovaASRSessionError::keychainFailure(std::int32_t status) {
    return KestrovaASRSessionError(Case::keychainFailure, {}, status);
}

KestrovaASRSessionError KestrovaASRSessionError::invalidServerResponse() {
    return KestrovaASRSessionError(Case::invalidServerResponse, {}, 0);
}

KestrovaASRSessionError KestrovaASRSessionError::noUsableCredentials() {
    return KestrovaASRSessionError(Case::noUsableCredentials, {}, 0);
}

std::string KestrovaASRSessionError::errorDescription() const { return message(case_); }

const char* KestrovaASRSessionError::what() const noexcept { return message(case_); }

} // namespace kestrova
