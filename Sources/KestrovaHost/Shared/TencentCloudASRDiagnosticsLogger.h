// The "TencentCloudASR.jsonl" log: cloud recognition session steps, one TencentCloudASRDiagnosticEvent per line.
// KESTROVA_ASR_LOG_PATH names the file itself; otherwise it lies in the logs directory.
#pragma once

#include "KestrovaHost/Shared/TencentCloudASRDiagnosticEvent.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsJSONLLogger.h"

namespace kestrova {

class TencentCloudASRDiagnosticsLogger final
    : public diagnostics::DiagnosticsJSONLLogger<TencentCloudASRDiagnosticsLogger, TencentCloudASRDiagnosticEvent> {
public:
    static constexpr const char* environmentVariable = "KESTROVA_ASR_LOG_PATH";
    static constexpr const char* fileName = "TencentCloudASR.jsonl";
    using DiagnosticsJSONLLogger::DiagnosticsJSONLLogger;
};

} // namespace kestrova
