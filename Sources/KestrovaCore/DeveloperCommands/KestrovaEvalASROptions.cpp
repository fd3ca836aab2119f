/*
 * Turns the argument list of the ASR evaluation into resolved paths and settings. parse first
 * locates the flag and the task word, then collects the option values as raw text in a map, and
 * resolves paths only once the required options are known to be there. Bad input and a request for
 * help both leave as an invalidArguments error, so a returned value has passed these checks.
 */
#include "KestrovaCore/DeveloperCommands/KestrovaEvalASROptions.h"

#include <algorithm>
#include <map>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"

namespace kestrova {

const std::string& KestrovaEvalASROptions::usageText() {
    static const std::string text =
        "用法：\n"
        "  KestrovaApp --kestrova-eval asr \\\n"
        "    --manifest Tests/EvalDataset/manifest.json \\\n"
        "    --audio-root Tests/EvalDataset \\\n"
        "    --dictionary \"~/Library/Application Support/Kestrova/PersonalDictionary.json\" \\\n"
        "    --output /private/path/asr-candidate.jsonl \\\n"
        "    --boundary-output /private/path/asr-boundaries.jsonl \\\n"
        "    --system-name candidate \\\n"
        "    --confirm-live-api-costs\n"
        "\n"
        "音频按 200ms 分片以 1:1 实时速度发送腾讯云。没有费用确认时不会读取凭据或请求服务。\n"
        "`--boundary-output` 会额外请求词级时间戳，仅用于合并录音的边界诊断，不会写入人工答案。";
    return text;
}

KestrovaEvalASROptions KestrovaEvalASROptions::parse(const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& currentDirectoryURL,
                                                     const Environment& environment) {
    using Error = KestrovaEvalCommandError;
    const auto flag = eval_internal::evalFlagIndex(arguments);
    if (!flag) throw Error::invalidArguments("缺少 --kestrova-eval");
    // The size test comes first, so a flag at the very end of the list is reported and not read
    // past.
    if (*flag + 1 >= arguments.size() || arguments[*flag + 1] != "asr") {
        throw Error::invalidArguments("ASR 评测命令格式错误");
    }

    static const std::vector<std::string> valueOptions{"--manifest", "--audio-root", "--dictionary", "--output",
                                                       "--boundary-output", "--system-name"};
    std::map<std::string, std::string> values;
    bool confirmed = false;
    // Starts behind the flag and the task word; whatever precedes the flag, such as the program
    // path, is not looked at.
    for (std::size_t i = *flag + 2; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (std::find(valueOptions.begin(), valueOptions.end(), argument) != valueOptions.end()) {
            if (i + 1 >= arguments.size()) throw Error::invalidArguments(argument + " 缺少值");
            // The increment consumes the value, so the loop does not take it for an option. A
            // repeated option overwrites the earlier value.
            values[argument] = arguments[++i];
        } else if (argument == "--confirm-live-api-costs") {
            confirmed = true;
        } else if (argument == "--help" || argument == "-h") {
            // Help travels as an error whose text is the usage, and it ends parsing at once, even
            // if required options are missing.
            throw Error::invalidArguments(usageText());
        } else {
            throw Error::invalidArguments("未知 ASR 评测参数：" + argument);
        }
    }

    // The default applies when the option is absent; an explicit empty name stays empty and is
    // refused below.
    const auto systemName = values.count("--system-name") ? values["--system-name"] : std::string("candidate");
    if (!values.count("--manifest") || !values.count("--dictionary") || !values.count("--output") ||
        systemName.empty()) {
        throw Error::invalidArguments("ASR 评测必须提供 manifest、dictionary、output 和 system name。\n" + usageText());
    }

    const auto resolve = [&](const std::string& path) {
        return eval_internal::resolvePath(path, currentDirectoryURL, environment);
    };
    KestrovaEvalASROptions options;
    options.manifestURL = resolve(values["--manifest"]);
    options.dictionaryURL = resolve(values["--dictionary"]);
    options.outputURL = resolve(values["--output"]);
    if (values.count("--boundary-output")) options.boundaryOutputURL = resolve(values["--boundary-output"]);
    // Needs manifestURL to be resolved already: with the working directory /work and --manifest
    // data/manifest.json, the default audio root is /work/data.
    options.audioRootURL =
        values.count("--audio-root") ? resolve(values["--audio-root"]) : options.manifestURL.parent_path();
    options.systemName = systemName;
    // Recorded, not enforced: parsing succeeds without the flag, so the caller has to test this
    // value before it spends anything.
    options.confirmedLiveAPICosts = confirmed;
    return options;
}

} // namespace kestrova
