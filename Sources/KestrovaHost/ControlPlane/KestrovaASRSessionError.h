// Failures of the control-plane recogniser credentials. The descriptions are fixed Chinese texts that do not follow
// the interface language and never include the payload.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

class KestrovaASRSessionError : public std::exception {
public:
    enum class Case { brokerUnavailable, keychainFailure, invalidServerResponse, noUsableCredentials };

    // `failure`: the reply's "error" text, or "http_" followed by the status code.
    static KestrovaASRSessionError brokerUnavailable(std::string failure);
    static KestrovaASRSessionError keychainFailure(std::int32_t status);
    static KestrovaASRSessionError invalidServerResponse();
    static KestrovaASRSessionError noUsableCredentials();

    Case errorCase() const { return case_; }
    // brokerUnavailable's payload; empty for the other cases.
    const std::string& failureText() const { return failure_; }
    // keychainFailure's payload; 0 for the other cases.
    std::int32_t keychainStatus() const { return status_; }

    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const KestrovaASRSessionError& a, const KestrovaASRSessionError& b) {
        return a.case_ == b.case_ && a.failure_ == b.failure_ && a.status_ == b.status_;
    }

private:
    KestrovaASRSessionError(Case errorCase, std::string failure, std::int32_t status);

    Case case_;
    std::string failure_;
    std::int32_t status_;
};

} // namespace kestrova
